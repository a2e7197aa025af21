// Helpers for the engine's tests: the engine registered in a private registry and created by
// ProgID, and an event sink that queues the reported states.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/com/dvd_compactor3.h"
#include "platform/com/com.h"

namespace koa::engine::test {

// Registers KoaOutside, KoaRequant and KoaCompactor3 into a registry folder of this process.
void RegisterEngine();

class StateSink final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* c) override;
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override;

  // The next state, or -1 after the timeout.
  long Next(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // States until an end state (included); an empty tail means a timeout.
  std::vector<long> UntilEnd(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::vector<long> All();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<long> states_;
  std::vector<long> all_;
};

// An engine created through the registry, with the sink advised.
struct Engine {
  Engine();
  ~Engine();
  com::ComPtr<IDVDCompactor3> e;
  StateSink sink;
  com::ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
};

// A program of the build ($KOA_BUILD_DIR/bin/NAME).
std::string BuildTool(const char* name);
// The kilobytes of a DVD folder's VIDEO_TS files.
uint64_t VideoTsKBytes(const std::string& dvd);

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace koa::engine::test
