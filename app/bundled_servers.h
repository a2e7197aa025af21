// The server libraries the program ships beside itself: the squeeze engine, the requantiser the
// engine creates, and the outside components' library with the disc writer; and its helper programs. A user
// who runs the program from its build or install folder has registered none of them; the program registers
// the missing ones for the user at start, from its own folder, so the first start needs no manual step.
#pragma once

#include <string>
#include <vector>

#include "platform/com/types.h"

struct BundledServer {
  const char* library;  // file name without ".so": "KoaCompactor3"
  const char* role;     // what the program uses it for, for messages: "the squeeze engine"
  CLSID clsid;          // a class the library serves
  const char* progId;   // the versioned ProgID the library registers for that class
};

// The three servers the program needs.
const std::vector<BundledServer>& BundledServers();

// The folders searched for the libraries, first match wins: the program's folder's "../lib"
// (build tree), "../lib/koadisctwin" (install prefix) and the program's folder itself.
std::vector<std::string> BundledServerFolders(const std::string& programPath);

// A helper program the program ships beside itself (such as the preview's navigation server
// "koa-dvdnav-server"): its path in the first of the folders above that holds it as an executable, or
// "" when none does.
std::string BundledProgram(const std::string& name, const std::string& programPath);

// Registers every bundled server whose class is not registered, whose registered library file is
// gone, or whose class is registered under another ProgID than the library gives (a registry an
// earlier build wrote), from the first of the folders that holds it. Returns one sentence for each server
// that stays unusable (not found, not loadable, registration refused); the caller reports them.
std::vector<std::string> RegisterMissingServers(const std::string& programPath);

// Why a server's class cannot be created, in one sentence naming the library and its role: not
// registered, its registered file missing, or the loader's own message. Empty when it loads.
std::string ServerLoadProblem(const BundledServer& server);
// The same for the bundled server that serves clsid; empty for any other class or when it loads.
std::string ServerLoadProblem(REFCLSID clsid);
