/*
 * List operations for the source and target lists, whose item objects are SourceInfo entries
 * created with new and owned by the TStrings. It looks entries up, appends and frees them, keeps a
 * group of at most four recent DVD folders above the two closing hard-disk items, and finds DVD
 * files by name without case through opendir and readdir. FreeEntries and AddRecentPath's trimming
 * are the places that delete entries.
 */
#include "app/workflow/source_info.h"

#include <dirent.h>
#include <strings.h>

#include "app/koa_utils.h"

using namespace koa::vcl;

// dynamic_cast gives null both for an empty slot and for an object that is not a SourceInfo, so
// every caller must check the result.
SourceInfo* EntryAt(const TStrings& Items, int Index) {
  if (Index < 0 || Index >= Items.Count()) return nullptr;
  return dynamic_cast<SourceInfo*>(Items.Objects(Index));
}

int AppendEntry(TStrings& Items, SourceKind Kind, const std::string& Text, const std::string& Device) {
  return Items.AddObject(Text, new SourceInfo(Kind, Text, Device));
}

// Each slot is set to null after its delete, so the list never holds a dangling pointer between
// the loop and Clear.
void FreeEntries(TStrings& Items) {
  for (int i = 0; i < Items.Count(); ++i) {
    delete Items.Objects(i);
    Items.SetObjects(i, nullptr);
  }
  Items.Clear();
}

// For example, "/media/dvd/VIDEO_TS/" becomes "/media/dvd/", and "/media/dvd" becomes
// "/media/dvd/". "/" strips to empty and returns "/", and a bare "video_ts" with no slash returns
// "".
std::string NormaliseDvdFolder(const std::string& Path) {
  std::string p = Path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (strcasecmp(last.c_str(), "VIDEO_TS") == 0) return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  return p + "/";
}

// A match is exact text equality against every entry, captions and drives included, and it returns
// the existing index without moving the entry. The loop also counts the folder entries already in
// the recent group.
int AddRecentPath(TStrings& Items, const std::string& Path, const std::string& RecentCaption) {
  const std::string p = NormaliseDvdFolder(Path);
  int folders = 0;
  for (int i = 0; i < Items.Count(); ++i) {
    SourceInfo* e = EntryAt(Items, i);
    if (e && e->Text == p) return i;
    if (e && e->Kind == FolderEntry) ++folders;
  }
  // The hard-disk group (caption and browse entry) is always last; the recent group sits above it.
  int at = Items.Count() - folders - 2;
  // Take a list of [drives caption, drive, recent caption, F1, F2, HDD caption, browse] with 2
  // folders: Count 7 gives at = 7 - 2 - 2 = 3, which is F1's place, the top of the group. The
  // clamp keeps a list shorter than two items from giving a negative index.
  if (at < 0) at = 0;
  // On a new group the caption goes in first and the folder goes below it. For [drives caption,
  // drive, HDD caption, browse], at 2 receives the caption and at 3 receives the folder.
  if (folders == 0) {
    Items.Insert(at, RecentCaption);
    Items.SetObjects(at, new SourceInfo(CaptionEntry, RecentCaption));
    ++at;
  }
  Items.Insert(at, p);
  Items.SetObjects(at, new SourceInfo(FolderEntry, p));
  // folders was counted before the insertion, so the group now holds four and at+3 is its last,
  // oldest entry. With at 3 and older folders at 4, 5 and 6, the entry at 6 is freed and removed.
  if (folders >= 3 && at + 3 < Items.Count()) {
    delete Items.Objects(at + 3);
    Items.Delete(at + 3);
  }
  return at;
}

std::string FindNameNoCase(const std::string& Folder, const std::string& Name) {
  // An empty Folder means the root. A directory that cannot be opened gives "", which is the same
  // as no match.
  DIR* d = ::opendir(Folder.empty() ? "/" : Folder.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    // The scan does not stop at the first match without case, so a later match of another spelling
    // replaces an earlier one. Only an exact spelling ends the scan.
    if (strcasecmp(e->d_name, Name.c_str()) == 0) {
      found = e->d_name;
      if (found == Name) break;  // an exact match wins over another spelling
    }
  }
  ::closedir(d);
  return found;
}

std::string FindDvdIfo(const std::string& Folder) {
  std::string f = Folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  const std::string base = f == "/" ? f : f + "/";
  std::string name = FindNameNoCase(f, "VIDEO_TS.IFO");
  // The top-level IFO counts only when it is a regular file. Otherwise the VIDEO_TS directory is
  // searched, whatever its case.
  if (!name.empty() && KOAUTILS::IsFile(base + name)) return base + name;
  const std::string vts = FindNameNoCase(f, "VIDEO_TS");
  if (vts.empty()) return {};
  name = FindNameNoCase(base + vts, "VIDEO_TS.IFO");
  if (!name.empty() && KOAUTILS::IsFile(base + vts + "/" + name)) return base + vts + "/" + name;
  return {};
}

int NextSelectable(const TStrings& Items, int Index, int Step) {
  // The loop starts one Step away from Index and stops at either end of the list. A slot without a
  // SourceInfo counts as selectable because it is not a caption.
  for (int i = Index + Step; i >= 0 && i < Items.Count(); i += Step) {
    SourceInfo* e = EntryAt(Items, i);
    if (!e || e->Kind != CaptionEntry) return i;
  }
  return -1;
}
