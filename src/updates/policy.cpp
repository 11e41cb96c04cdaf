/*
 * Turns an update run's failure stage and trigger into fixed lowercase words, with a fallback word
 * after each switch.
 */
#include "updates/policy.hpp"

namespace updates::policy {

std::string_view to_text(UpdateFailureStage stage) {
  switch (stage) {
    case UpdateFailureStage::Check:
      return "check";
    case UpdateFailureStage::Metadata:
      return "metadata";
    case UpdateFailureStage::Download:
      return "download";
    case UpdateFailureStage::Signature:
      return "signature";
    case UpdateFailureStage::InstallLocation:
      return "install_location";
    case UpdateFailureStage::Install:
      return "install";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer; the
  // function still returns valid text then.
  return "check";
}

std::string_view to_text(UpdateTrigger trigger) {
  switch (trigger) {
    case UpdateTrigger::Startup:
      return "startup";
    case UpdateTrigger::Interval:
      return "interval";
    case UpdateTrigger::Manual:
      return "manual";
  }
  return "manual";
}

}  // namespace updates::policy
