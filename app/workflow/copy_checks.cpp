#include "app/workflow/copy_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "app/koa_strings.h"
#include "app/koa_utils.h"
#include "engine/com/dvd_compactor3.h"
#include "platform/win32/system/files.h"
#include "platform/win32/system/output_file.h"

namespace fs = std::filesystem;

std::string ComposeMessage(const std::string& Problem, const std::string& Action, bool FinalStop) {
  return Problem + "!" + "\n\n" + Action + (FinalStop ? "." : "");
}

std::string NormaliseTempFolder(const std::string& Text) {
  std::string t = Text;
  while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.pop_back();
  // The root keeps its delimiter, as a drive root does its colon: "/" names a folder, "" none.
  if (t.empty() && !Text.empty() && Text.front() == '/') t = "/";
  return t;
}

CopyCheckServices SystemCopyCheckServices() {
  CopyCheckServices s;
  s.FreeBytes = [](const std::string& f) { return koa::sys::FreeBytes(koa::sys::NearestExistingFolder(f)); };
  s.DriveTypeOf = [](const std::string& p) { return koa::sys::DriveTypeOf(p); };
  s.DeleteContents = [](const std::string& parent, const std::vector<std::string>& names) {
    return KOAUTILS::DeleteDirectories(parent, names, true);
  };
  s.SameFileSystem = [](const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(koa::sys::NearestExistingFolder(a).c_str(), &sa) == 0 &&
           ::stat(koa::sys::NearestExistingFolder(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
  };
  return s;
}

double CopySpaceNeededMB(int OutputSizeMB, double InputSizeMB, bool ImageOnWorkFileSystem) {
  const double peak = std::min<double>(OutputSizeMB, InputSizeMB * 1.1);
  const double copy = std::min<double>(OutputSizeMB, InputSizeMB);
  // The image is the copy with its file system around it: a few sectors more, counted as 1 %.
  const double burn = ImageOnWorkFileSystem ? copy + copy * 1.01 : 0;
  return std::max(peak, burn);
}

bool MakeOutputFolder(const std::string& Path, std::string* Why) {
  if (Why) Why->clear();
  if (Path.empty()) return false;
  // Made one folder at a time from descriptors, each link checked before it is followed: what is
  // made is where the check looked, whatever is swapped on the way meanwhile.
  std::string why;
  const int fd = koa::sys::OpenOutputFolder(Path, true, &why);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // The rule's refusals (and a link to nothing) are named; a folder that cannot be made is not.
  if (Why && (why.rfind("leads through", 0) == 0 || why.rfind("is a symbolic link", 0) == 0))
    *Why = Path + " " + why;
  return false;
}

namespace {

// The old output folders below Folder, found without case.
std::vector<std::string> OldOutputFolders(const std::string& Folder) {
  std::vector<std::string> out;
  for (const char* name : {"VIDEO_TS", "AUDIO_TS"}) {
    const std::string found = FindNameNoCase(Folder, name);
    if (found.empty()) continue;
    const std::string path = Folder + "/" + found;
    struct stat st;
    // A link is listed too: the deletion refuses it rather than following it.
    if (::lstat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) out.push_back(path);
  }
  return out;
}

}  // namespace

bool CheckBeforeCopy(const TMainWindowTexts& T, CopyCheckState& S, const CopyCheckServices& Svc) {
  std::string message;
  auto fail = [&](const std::string& m) {
    message = m;
    return false;
  };
  const SourceInfo* src = S.Source;
  const SourceInfo* dst = S.Target;
  const bool src_ok = src && (src->Kind == DriveEntry || src->Kind == FolderEntry);
  const bool dst_drive = dst && dst->Kind == DriveEntry;
  const bool dst_folder = dst && dst->Kind == FolderEntry;
  // The folder the copy writes into and what the free-space rule reports for it.
  std::string work;
  const std::string* space_text = nullptr;
  const std::string* question = nullptr;

  auto run = [&]() -> bool {
    const bool titles = S.CopyMode != koa::engine::kCopyCustom || S.AnyTitleTicked;  // 1
    if (S.NoDvdOpened || !src_ok)                                                    // 2
      return fail(ComposeMessage(T.msgDlgNoSourceDVD, T.msgDlgNoSourceDVDAct));
    if (Svc.IsProtected && Svc.IsProtected()) {  // 3
      if (Svc.ShowProtectedNotice) Svc.ShowProtectedNotice();
      return false;
    }
    if (!titles) return fail(T.msgNoChecked);  // 4
    std::string refused;                       // a folder the rule of outputs refuses, and why
    if (!(dst_drive || dst_folder) || (dst_folder && !MakeOutputFolder(dst->Text, &refused)))  // 5
      return fail(
          ComposeMessage(refused.empty() ? T.msgDlgFolderNotExist : refused, T.msgDlgFolderNotExistAct));
    // 6: the same folder however it is spelt or linked
    if (src->Kind == FolderEntry && dst_folder && koa::sys::SameFolder(src->Text, dst->Text))
      return fail(ComposeMessage(T.msgSourceDestCoin, T.msgSourceDestCoinAct));
    if (dst_drive && src->Kind == FolderEntry &&  // 7
        koa::sys::SameFolder(NormaliseTempFolder(S.TempFolder), src->Text))
      return fail(ComposeMessage(T.msgSourceTempCoin, T.msgSourceTempCoinAct, false));
    if (dst_drive && src->Kind == DriveEntry && src->Device != dst->Device) {  // 8
      if (!S.DestinationProblem.empty()) {
        if (S.DestinationProblem == T.msgDlgNoDisc)
          return fail(ComposeMessage(T.msgDlgNoDiscFull, T.msgDlgNoDiscAct));
        if (S.DestinationProblem == T.msgDlgNotWritable)
          return fail(ComposeMessage(T.msgDlgNotWritableFull, T.msgDlgNotWritableAct));
        // Another problem: the copy job examines the disc again before it burns.
      } else if (S.DiscCapacity < S.OutputSizeMB && S.InputSizeKB / 1024 > S.DiscCapacity) {
        return fail(T.msgSmallDestDisc);
      }
    }
    if (dst_drive) {  // 9
      S.TempFolder = NormaliseTempFolder(S.TempFolder);
      const std::string& t = S.TempFolder;
      bool valid = !t.empty() && t[0] == '/';
      if (valid) {
        const std::string existing = koa::sys::NearestExistingFolder(t);
        const auto type = Svc.DriveTypeOf(existing);
        valid = type != koa::sys::DriveType::kUnknown && type != koa::sys::DriveType::kNoRoot &&
                type != koa::sys::DriveType::kOptical && MakeOutputFolder(t, &refused);
        // What was made here, from the temporary folder up to the folder that was there.
        S.MadeTempFolders.clear();
        if (valid && !existing.empty()) {
          std::filesystem::path f = std::filesystem::path(t).lexically_normal();
          if (!f.has_filename()) f = f.parent_path();
          for (; f.string().size() > existing.size() && f.has_relative_path(); f = f.parent_path())
            S.MadeTempFolders.push_back(f.string());
        }
      }
      if (!valid)
        return fail(
            ComposeMessage(refused.empty() ? T.msgDlgNoTempFolder : refused, T.msgDlgNoTempFolderAct));
      work = t;
      space_text = &T.msgSmallTempSpace;
      question = &T.msgVideotsExists;
    } else {  // 10
      work = NormaliseTempFolder(dst->Text);
      if (work.empty()) work = "/";
      space_text = &T.msgSmallDVDSpace;
      question = &T.msgAudioVideoTSExist;
    }
    const auto old = OldOutputFolders(work);
    // Nothing that holds the open DVD is ever emptied, whatever the spelling or links led here.
    for (const auto& f : old)
      if (!S.DvdFolderPath.empty() && koa::sys::IsSameOrInside(S.DvdFolderPath, f))
        return fail(ComposeMessage(T.msgSourceDestCoin, T.msgSourceDestCoinAct));
    // The free-space rule, counting what the old folders would free.
    const bool image_here = dst_drive && !S.TargetImageFile.empty() && Svc.SameFileSystem &&
                            Svc.SameFileSystem(S.TargetImageFile, work);
    const double needed = CopySpaceNeededMB(S.OutputSizeMB, S.InputSizeKB / 1024, image_here);
    const auto free_bytes = Svc.FreeBytes(work);
    double freeable = 0;
    for (const auto& f : old) freeable += static_cast<double>(KOAUTILS::DirectorySize(f));
    const double free_mb = free_bytes ? (static_cast<double>(*free_bytes) + freeable) / 1024 / 1024 : -1;
    // Shares of a whole number of MB are not exact in binary: a shortfall within rounding noise is none.
    constexpr double kNoise = 1e-6;
    if (needed - free_mb > kNoise) {
      const auto shortfall = static_cast<long long>(std::ceil(needed - free_mb - kNoise));
      return fail(*space_text + "\n" +
                  KOAUTILS::FormatString(T.msgReleaseSpace, std::to_string(shortfall), "", ""));
    }
    // Last: the overwrite question and the deletion.
    if (!old.empty()) {
      if (!Svc.AskYesNo(*question)) return false;
      std::vector<std::string> names;
      for (const auto& f : old) names.push_back(f.substr(f.find_last_of('/') + 1));
      Svc.DeleteContents(work, names);
    }
    return true;
  };
  const bool ok = run();
  if (!message.empty() && Svc.Warn) Svc.Warn(message);
  return ok;
}
