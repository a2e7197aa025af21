/*
 * Gives the engine tests a registered engine and a way to watch its progress. RegisterEngine
 * registers three libraries, once per process, into a scratch registry named by KOA_REGISTRY_DIR.
 * Engine creates the compactor by ProgID and advises its StateSink. The sink's Invoke queues each
 * reported state for Next and UntilEnd, and also keeps every state for All. The remaining helpers
 * build tool paths, sum VIDEO_TS sizes, and read or write whole files.
 */
#include "engine/tests/engine_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/tests/fixtures/dvd_fixture.h"

namespace fs = std::filesystem;

namespace koa::engine::test {

void RegisterEngine() {
  static bool done = false;
  if (done) return;
  // The flag is set before registering, so later calls do nothing even if this registration
  // failed.
  done = true;
  const char* b = std::getenv("KOA_BUILD_DIR");
  const std::string build = b ? b : ".";
  const std::string reg = ScratchDir("registry");
  setenv("KOA_REGISTRY_DIR", reg.c_str(), 1);
  for (const char* lib : {"KoaOutside.so", "KoaRequant.so", "KoaCompactor3.so"}) {
    const RunResult r = RunProgram({build + "/bin/koa-regsvr", build + "/lib/" + lib});
    ASSERT_EQ(r.status, 0) << lib << r.err;
  }
}

HRESULT StateSink::QueryInterface(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IUnknown, IDispatch and the engine's event interface all get the same IDispatch pointer.
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != _IDVDCompactor3Events::iid) return E_NOINTERFACE;
  *ppv = static_cast<IDispatch*>(this);
  return S_OK;
}

HRESULT StateSink::GetTypeInfoCount(UINT* c) {
  *c = 0;
  return S_OK;
}

HRESULT StateSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) {
  // COM passes rgvarg in reverse order: rgvarg[1] is the first argument, the state, and rgvarg[0]
  // is the by-reference bool.
  if (id != DISPID_OnProcessState || !p || p->cArgs != 2 || p->rgvarg[1].vt != VT_I4 ||
      p->rgvarg[0].vt != (VT_BOOL | VT_BYREF))
    return DISP_E_BADPARAMCOUNT;
  std::lock_guard lock(m_);
  states_.push_back(p->rgvarg[1].lVal);
  // states_ is consumed by Next, while all_ keeps the whole history for All.
  all_.push_back(p->rgvarg[1].lVal);
  cv_.notify_all();
  return S_OK;
}

long StateSink::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  // wait_for with a predicate returns false only when the timeout passes and the queue is still
  // empty.
  if (!cv_.wait_for(lock, timeout, [&] { return !states_.empty(); })) return -1;
  const long s = states_.front();
  states_.pop_front();
  return s;
}

std::vector<long> StateSink::UntilEnd(std::chrono::milliseconds timeout) {
  std::vector<long> out;
  for (;;) {
    const long s = Next(timeout);
    // A negative value from Next means it timed out, and the list then ends without an end state.
    if (s < 0) return out;
    out.push_back(s);
    if (IsEndState(s)) return out;
  }
}

std::vector<long> StateSink::All() {
  std::lock_guard lock(m_);
  return all_;
}

Engine::Engine() {
  RegisterEngine();
  EXPECT_EQ(S_OK, com::CreateInstanceByName(kDVDCompactor3ProgId, IDVDCompactor3::iid, e.PutVoid()));
  com::ComPtr<IConnectionPointContainer> cpc;
  EXPECT_EQ(S_OK, e->QueryInterface(IID_IConnectionPointContainer, cpc.PutVoid()));
  EXPECT_EQ(S_OK, cpc->FindConnectionPoint(_IDVDCompactor3Events::iid, point.Put()));
  EXPECT_EQ(S_OK, point->Advise(&sink, &cookie));
}

Engine::~Engine() {
  // Unadvise runs first so the engine stops calling the sink, which is a member destroyed along
  // with this Engine.
  if (point) point->Unadvise(cookie);
  point.Reset();
  e.Reset();  // waits for the job's thread, which may still hold the sink
}

std::string BuildTool(const char* name) {
  const char* b = std::getenv("KOA_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/" + name;
}

uint64_t VideoTsKBytes(const std::string& dvd) {
  uint64_t n = 0;
  for (auto& f : std::filesystem::directory_iterator(dvd + "/VIDEO_TS")) n += f.file_size();
  // This rounds down: 2049 bytes give 2.
  return n / 1024;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace koa::engine::test
