// A fresh registry folder per test: the environment points at it and no root is read-only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/win32/registry/registry.h"

class TempRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so tmpl becomes the path of the new, empty
    // folder.
    char tmpl[] = "/tmp/koa-registry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("KOA_REGISTRY_DIR", dir_.c_str(), 1);
    unsetenv("KOA_REGISTRY_READONLY");
    // Read-only flags set through SetReadOnly are cleared here and in TearDown, so a test that
    // sets one cannot affect the next.
    for (auto root : {koa::registry::Root::CurrentUser, koa::registry::Root::LocalMachine,
                      koa::registry::Root::ClassesRoot})
      koa::registry::SetReadOnly(root, false);
  }
  void TearDown() override {
    unsetenv("KOA_REGISTRY_READONLY");
    for (auto root : {koa::registry::Root::CurrentUser, koa::registry::Root::LocalMachine,
                      koa::registry::Root::ClassesRoot})
      koa::registry::SetReadOnly(root, false);
    // This remove_all overload reports errors through ec instead of throwing, and any failure is
    // ignored.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};
