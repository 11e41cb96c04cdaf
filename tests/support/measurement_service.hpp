/*
 * Routes three paths of a loopback HTTPS server through answer(), which plays a queued fault if
 * there is one and otherwise runs the method for that path. Those methods share the registrations
 * and rows under one mutex: registration creates the identity that uploads are checked against,
 * and deletion removes it with its rows. Tests seed and read the same state from their own thread.
 */
#pragma once
// The measurement service, played in the test's process over HTTPS on
// 127.0.0.1 (a certificate from a test CA). Registration keeps the deletion
// verifier and the bearer; an upload must carry the registered bearer (else
// 401) and stores the rows by key; a deletion is checked against the
// verifier and drops the identity's rows. One-shot faults replace the next
// replies of a path; every request is recorded by the server underneath.
#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/http_transport.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"

namespace testing_support {

class MeasurementService {
 public:
  struct Row {
    std::string measurement_id;
    std::uint64_t revision = 0;
    std::string event_id;
    nlohmann::json snapshot;
  };

  MeasurementService() : server_(ca_.issue()) {
    server_.on("/api/registrations",
               [this](const RecordedRequest& r) { return answer(r, &MeasurementService::registration); });
    server_.on("/api/usage-days",
               [this](const RecordedRequest& r) { return answer(r, &MeasurementService::usage_days); });
    server_.on("/api/deletions", [this](const RecordedRequest& r) { return answer(r, &MeasurementService::deletion); });
  }

  LoopbackServer& server() { return server_; }
  const TestCa& ca() const { return ca_; }
  std::string origin() const { return server_.origin(); }

  // The next replies of `path` are these, in order, before the service answers again.
  void fault(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    faults_[path].push_back(std::move(reply));
  }

  // The service already holds this revision of the identity's day.
  void store_row(const measurement::transport::AckIdentity& identity, std::uint64_t revision) {
    std::lock_guard lock(mutex_);
    // The key is the text of a JSON array whose first element is the measurement id. An upload
    // meets this row only if its own key dumps to the same text.
    auto key = nlohmann::json::parse(identity.key);
    rows_[identity.key] = Row{key[0], revision, identity.event_id, nlohmann::json::object()};
  }

  bool registered(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return registrations_.contains(id);
  }
  std::map<std::string, Row> rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
  }
  // Counted from the server's record, so requests answered by a fault are included.
  std::size_t hits(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  static Reply json_reply(unsigned status, const nlohmann::json& body) {
    return Reply::with_status(status, body.dump());
  }

 private:
  struct Registration {
    std::string verifier;
    std::string bearer;
  };

  // Holds the mutex while the chosen method runs, so those methods use the maps without locking.
  // They must not call registered() or rows(), which would lock it again.
  Reply answer(const RecordedRequest& r, Reply (MeasurementService::*play)(const RecordedRequest&)) {
    std::lock_guard lock(mutex_);
    auto& queued = faults_[r.path];
    // A faulted request never reaches the service: an upload answered this way stores nothing.
    if (!queued.empty()) {
      Reply reply = std::move(queued.front());
      queued.pop_front();
      return reply;
    }
    return (this->*play)(r);
  }

  // Gives an empty string when the header is missing or has another scheme; 7 is the length of
  // "Bearer ".
  static std::string bearer_of(const RecordedRequest& r) {
    auto value = r.header("Authorization").value_or("");
    return value.starts_with("Bearer ") ? value.substr(7) : std::string();
  }

  static Reply code(unsigned status, const std::string& c) { return json_reply(status, {{"code", c}}); }

  Reply registration(const RecordedRequest& r) {
    // With exceptions off, malformed JSON comes back as a discarded value, which is answered with
    // 400.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return code(400, "json");
    std::string id = body["registration"]["measurementId"];
    // Registering the same id again replaces its verifier and bearer.
    registrations_[id] = Registration{body["deletionVerifier"], bearer_of(r)};
    return code(200, "registered");
  }

  Reply usage_days(const RecordedRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_array()) return code(400, "json");
    // Checks the whole batch before storing anything, so one unknown id or wrong bearer refuses it
    // with no row changed.
    for (const auto& s : body) {
      auto it = registrations_.find(s["measurementId"]);
      if (it == registrations_.end()) return code(404, "registration_not_found");
      if (it->second.bearer != bearer_of(r)) return code(401, "unauthorized");
    }
    nlohmann::json acknowledged = nlohmann::json::array();
    nlohmann::json results = nlohmann::json::array();
    for (const auto& s : body) {
      // Revision and event id stay out of the key, so a newer revision of the same day, app
      // version and schema replaces the row instead of adding one.
      std::string key =
          nlohmann::json::array({s["measurementId"], s["jstDay"], s["appVersion"], s["schemaVersion"]}).dump();
      Row row{s["measurementId"], s["revision"], s["eventId"], s};
      nlohmann::json identity = {{"key", key}, {"revision", row.revision}, {"eventId", row.event_id}};
      nlohmann::json result = identity;
      auto it = rows_.find(key);
      // With revision 5 stored, an incoming 3 is stale: the row stays, the result reports 5, and
      // the upload is not acknowledged.
      if (it != rows_.end() && it->second.revision > row.revision) {
        result["status"] = "stale";
        result["storedRevision"] = it->second.revision;
      } else {
        // With revision 5 stored, an incoming 5 with the same event id is a duplicate; a 5 with
        // another event id, or a 6, replaces it. All of these are acknowledged.
        result["status"] = it == rows_.end()                                                            ? "inserted"
                           : it->second.revision == row.revision && it->second.event_id == row.event_id ? "duplicate"
                                                                                                        : "replaced";
        rows_[key] = row;
        acknowledged.push_back(identity);
      }
      results.push_back(result);
    }
    return json_reply(200, {{"code", "accepted"}, {"acknowledged", acknowledged}, {"results", results}});
  }

  Reply deletion(const RecordedRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return code(400, "json");
    std::string id = body["measurementId"];
    auto it = registrations_.find(id);
    // An unknown id skips the check and is still answered as deleted, so repeating a deletion
    // succeeds.
    if (it != registrations_.end()) {
      std::vector<std::uint8_t> secret;
      const std::string hex = bearer_of(r);
      // Turns the hex bearer into bytes, two digits at a time: "0aff" gives 0x0a, 0xff.
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        secret.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      // The bearer here is the deletion secret, not the upload bearer: the verifier derived from
      // it must equal the one kept at registration.
      if (measurement::transport::verifier("delete", id, secret) != it->second.verifier) {
        return code(401, "unauthorized");
      }
      registrations_.erase(it);
    }
    // Also removes rows put in by store_row() for an id that never registered.
    std::erase_if(rows_, [&](const auto& entry) { return entry.second.measurement_id == id; });
    return json_reply(200, {{"code", "deleted"}, {"measurementId", id}});
  }

  // Declared before server_, whose constructor needs a certificate issued by it.
  TestCa ca_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> faults_;
  std::map<std::string, Registration> registrations_;
  std::map<std::string, Row> rows_;
  // Last: its thread stops before the state it plays from goes.
  LoopbackServer server_;
};

}  // namespace testing_support
