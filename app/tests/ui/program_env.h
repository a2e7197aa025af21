// For the main window's tests: the engine's and the writer's libraries registered in a registry of
// this process, and a home folder of its own with no XDG folders set, so the settings, the
// proposed temporary folder and the writer's log all land in it.
#pragma once

#include <stdlib.h>

#include <string>

#include "engine/tests/engine_test_support.h"
#include "engine/tests/fixtures/dvd_fixture.h"

// Returns the home folder (a scratch folder of the given name).
inline std::string UseOwnRegistryAndHome(const std::string& name) {
  koa::engine::test::RegisterEngine();
  const std::string home = koa::engine::test::ScratchDir(name);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_VIDEOS_DIR");
  return home;
}
