// The clipboard under Xvfb: another X client (xclip) reads what we offered
// while our main loop keeps serving the selection.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "config/app_context.hpp"
#include "share/png.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace {

// Blocks until the command closes its output. The exit status is dropped, so a failed or timed-out
// command shows only as missing output, as does a pipe that could not be opened.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The main loop runs on this thread while a worker writes and reads back. GTK answers xclip from
// that loop, so waiting for xclip on this thread would stall until its timeout.
TEST(GtkClipboard, OtherClientsReadTheImageAsPng) {
  shell::gtk::GtkShellOptions o;
  o.assets = &pelorine_fixture_assets();
  o.policy = std::string(config::kContentSecurityPolicy);
  o.version = std::string(config::kVersion);
  o.program_name = std::string(config::kPackageName);
  o.application_name = std::string(config::kProductName);
  shell::gtk::GtkShell app(std::move(o));

  share::RgbaImage image{1200, 675, std::vector<std::uint8_t>(1200 * 675 * 4)};
  // i counts bytes, so i / 4 is the pixel: at i = 4820 it is pixel 1205, column 5 of row 1, giving
  // red 1 and green 0. The largest values, 1199 / 5 = 239 and 674 / 3 = 224, fit a byte.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = static_cast<std::uint8_t>(i / 4 % 1200 / 5);
    image.pixels[i + 1] = static_cast<std::uint8_t>(i / 4 / 1200 / 3);
    image.pixels[i + 2] = 0x40;
    image.pixels[i + 3] = 0xFF;
  }
  bool written = false;
  std::string targets, png;
  std::thread worker;
  app.set_setup_hook([&](shell::App& a) {
    // Every step is bounded (the write by 2 s, xclip by `timeout`), and the
    // worker always ends the loop.
    worker = std::thread([&] {
      // The pixels are passed as a copy, since the original is compared with the decoded image at
      // the end.
      written = a.clipboard()->write_image(image.pixels, 1200, 675);
      targets = run_command("timeout 10 xclip -selection clipboard -t TARGETS -o");
      png = run_command("timeout 10 xclip -selection clipboard -t image/png -o");
      a.request_exit(0);
    });
    return std::optional<std::string>{};
  });
  auto outcome = app.run([](shell::App&, shell::RunEvent&) {});
  // Joining comes before the results are read: the worker writes them without a lock.
  worker.join();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(written);
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  auto decoded = share::validate_png(std::vector<std::uint8_t>(png.begin(), png.end()));
  ASSERT_TRUE(decoded.ok()) << png.size() << " bytes";
  EXPECT_EQ(decoded->pixels, image.pixels);
}

TEST(GtkClipboard, RefusesAnImageOfTheWrongSize) {
  shell::gtk::GtkShellOptions o;
  o.assets = &pelorine_fixture_assets();
  o.policy = std::string(config::kContentSecurityPolicy);
  o.version = std::string(config::kVersion);
  o.program_name = std::string(config::kPackageName);
  o.application_name = std::string(config::kProductName);
  shell::gtk::GtkShell app(std::move(o));
  // Ten bytes cannot be 1200 x 675 x 4 = 3240000, and the size check comes before any work for the
  // main loop, so the loop need not run here.
  EXPECT_FALSE(app.clipboard()->write_image(std::vector<std::uint8_t>(10), 1200, 675));
}

}  // namespace
