#include "common/dvd/sound_info.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/dvd/ifo_check.h"

namespace koa::dvd {
namespace {

namespace fs = std::filesystem;

void QuietLog(void*, dvd_logger_level_t, const char*, va_list) {}
const dvd_logger_cb kQuiet = {&QuietLog};

// The second readers of the SoundInfo objects alive, by the reader they serve.
std::mutex registryLock;
std::map<dvd_reader_s*, dvd_reader_s*>& Registry() {
  static std::map<dvd_reader_s*, dvd_reader_s*> readers;
  return readers;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A file of the pair as the reader reads it; one too large for an IFO reads as no bytes (it is
// not the sound one).
std::vector<uint8_t> Read(dvd_reader_s* reader, int titleSet, bool backup, bool* present) {
  try {
    return ReadInfoFile(reader, titleSet, backup, present);
  } catch (const DiscError&) {
    *present = true;
    return {};
  }
}

// The number of title sets a VMG names (at most 99); 0 when the bytes are no VMG.
int TitleSets(const std::vector<uint8_t>& vmg) {
  if (vmg.size() < 0x100 || std::memcmp(vmg.data(), "DVDVIDEO-VMG", 12) != 0) return 0;
  return std::min(99, vmg[0x3E] << 8 | vmg[0x3F]);
}

// Reads every information file of the DVD: *all gets each one as it is to be read (the files of
// the DVD with the replacements in place); returns the replacements.
InfoFiles Scan(dvd_reader_s* reader, InfoFiles* all) {
  InfoFiles replaced;
  int titleSets = 0;
  for (int vts = 0; vts <= titleSets; ++vts) {
    const std::string ifoName = IfoName(vts), bupName = BackupName(vts);
    bool hasIfo = false, hasBup = false;
    std::vector<uint8_t> ifo = Read(reader, vts, false, &hasIfo);
    std::vector<uint8_t> bup = Read(reader, vts, true, &hasBup);
    if (hasIfo && !hasBup) {
      replaced[bupName] = ifo;  // a copy writes both
    } else if (hasBup && !(hasIfo && ifo == bup)) {
      if (SoundInfoFile(ifo, bup, vts) == InfoFile::kBackup)
        replaced[ifoName] = bup;
      else if (hasIfo)
        replaced[bupName] = ifo;
    }
    if (all) {
      if (hasIfo) (*all)[ifoName] = ifo;
      if (hasBup) (*all)[bupName] = bup;
      for (const std::string& name : {ifoName, bupName})
        if (replaced.count(name)) (*all)[name] = replaced[name];
    }
    if (vts == 0) {
      const auto read = replaced.find(ifoName);
      titleSets = TitleSets(read != replaced.end() ? read->second : ifo);
    }
  }
  return replaced;
}

// A fresh private folder with an empty VIDEO_TS folder in it; `what` names the DVD in the error.
std::string MakePrivateFolder(const std::string& what) {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/koa-dvd-XXXXXX";
  if (!mkdtemp(root.data()) || mkdir((root + "/VIDEO_TS").c_str(), 0700) != 0) {
    const std::string why = std::strerror(errno);
    if (root.back() != 'X') rmdir(root.c_str());
    throw DiscError("cannot make a folder to read " + what + " through: " + why);
  }
  return root;
}

void WriteNew(const fs::path& path, const std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) throw DiscError("cannot write " + path.string());
}

void RemoveFolder(const std::string& folder) {
  std::error_code ec;
  if (!folder.empty()) fs::remove_all(folder, ec);
}

// The whole of a regular file of at most 32 MB (as large as an IFO may be); none for anything else.
std::optional<std::vector<uint8_t>> ReadSmall(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::vector<uint8_t>> bytes;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (32 << 20)) {
    bytes.emplace(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
      const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != bytes->size()) bytes.reset();
  }
  close(fd);
  return bytes;
}

// Whether a DVD folder's information files all come in pairs of the same bytes, its files named in
// upper case: then it reads as it is, and no reader of the DVD need be opened to say so
// (opening one costs as much as reading the pairs). False says only that the files must be read
// as a reader reads them.
bool PairsAlike(const std::string& path) {
  const std::string folder = DvdFilesFolder(path);
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (IsDvdFileName(name) && name != Upper(name)) return false;
  }
  if (ec) return false;
  int titleSets = 0;
  for (int vts = 0; vts <= titleSets; ++vts) {
    const auto ifo = ReadSmall(folder + "/" + IfoName(vts));
    if (!ifo || ifo != ReadSmall(folder + "/" + BackupName(vts))) return false;
    if (vts == 0) titleSets = TitleSets(*ifo);
  }
  return true;
}

}  // namespace

InfoFiles SoundInfoReplacements(dvd_reader_s* reader) {
  return Scan(reader, nullptr);
}

SoundInfo::SoundInfo(dvd_reader_s* reader) : reader_(reader) {
  InfoFiles all;
  if (Scan(reader, &all).empty()) return;
  folder_ = MakePrivateFolder("the DVD");
  try {
    for (const auto& [name, bytes] : all) WriteNew(fs::path(folder_) / "VIDEO_TS" / name, bytes);
  } catch (...) {
    RemoveFolder(folder_);
    throw;
  }
  info_ = DVDOpen2(nullptr, &kQuiet, folder_.c_str());
  if (!info_) {
    RemoveFolder(folder_);
    throw DiscError("cannot read the DVD's information files through " + folder_);
  }
  const std::lock_guard lock(registryLock);
  Registry()[reader_] = info_;
}

SoundInfo::~SoundInfo() {
  if (info_) {
    {
      const std::lock_guard lock(registryLock);
      Registry().erase(reader_);
    }
    DVDClose(info_);
  }
  RemoveFolder(folder_);
}

dvd_reader_s* InfoReaderOf(dvd_reader_s* reader) {
  const std::lock_guard lock(registryLock);
  const auto it = Registry().find(reader);
  return it == Registry().end() ? reader : it->second;
}

ifo_handle_t* OpenIfo(dvd_reader_s* reader, int titleSet) {
  dvd_reader_s* info = InfoReaderOf(reader);
  const std::lock_guard lock(FileLookupLock());
  return ifoOpen(info, titleSet);
}

SoundFolder::SoundFolder(const std::string& path) : open_(path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || PairsAlike(path)) return;
  dvd_reader_s* reader = DVDOpen2(nullptr, &kQuiet, path.c_str());
  if (!reader) return;
  InfoFiles replaced;
  try {
    replaced = SoundInfoReplacements(reader);
  } catch (...) {
    DVDClose(reader);
    throw;
  }
  DVDClose(reader);
  if (replaced.empty()) return;
  folder_ = MakePrivateFolder(path);
  const fs::path into = fs::path(folder_) / "VIDEO_TS";
  try {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(DvdFilesFolder(path), ec)) {
      const std::string name = Upper(e.path().filename().string());
      if (IsDvdFileName(name) && !replaced.count(name) && !fs::exists(into / name))
        fs::create_symlink(fs::absolute(e.path()), into / name);
    }
    for (const auto& [name, bytes] : replaced) WriteNew(into / name, bytes);
  } catch (const fs::filesystem_error& e) {
    RemoveFolder(folder_);
    throw DiscError("cannot read " + path + ": " + e.what());
  } catch (...) {
    RemoveFolder(folder_);
    throw;
  }
  open_ = folder_;
}

SoundFolder::~SoundFolder() {
  RemoveFolder(folder_);
}

bool IsDvdFileName(const std::string& name) {
  const std::string n = Upper(name);
  auto ext = [&](size_t at) {
    const std::string e = n.substr(at);
    return e == ".IFO" || e == ".BUP" || e == ".VOB";
  };
  if (n.size() == 12 && n.rfind("VIDEO_TS", 0) == 0) return ext(8);
  return n.size() == 12 && n.rfind("VTS_", 0) == 0 && std::isdigit(static_cast<unsigned char>(n[4])) &&
         std::isdigit(static_cast<unsigned char>(n[5])) && n[6] == '_' &&
         std::isdigit(static_cast<unsigned char>(n[7])) && ext(8);
}

std::string DvdFilesFolder(const std::string& path) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(path, ec))
    if (Upper(e.path().filename().string()) == "VIDEO_TS" && e.is_directory(ec)) return e.path().string();
  return path;
}

}  // namespace koa::dvd
