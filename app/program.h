// The program's entry: the start-up steps, the message loop and the shut-down, in their fixed order.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace koa::vcl {
class TApplication;
}

extern const char* const kProgramTitle;      // "KOA Disc Twin"
extern const char* const kTerminatingTitle;  // "KOA Disc Twin - Terminating..."

struct ProgramHooks {
  // Creates the main window (default: TfrmMain).
  std::function<void(koa::vcl::TApplication&)> create_main_form;
  // Runs once every long-lived object exists, before the message loop.
  std::function<void(koa::vcl::TApplication&)> before_run;
  // Where running instances publish their titles ("" for the per-user runtime folder).
  std::string titles_folder;
  // How long a terminating instance may take to finish before it is ended.
  std::chrono::milliseconds terminating_grace{5000};
};

// Runs the program; returns 0 (also after a failure, which is shown to the user).
int KoaMain(const char* argv0, const ProgramHooks& hooks = {});
