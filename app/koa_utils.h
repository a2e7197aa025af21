// KOAUTILS file helpers: files, folders, free space, copying and deleting trees, the version block,
// temporary files and the shut-down request. Paths use '/'; no function throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace KOAUTILS {

// 0 when nothing matches, 1 when the first match is a file, 2 when it is a folder. A trailing '/' is
// dropped; '*' and '?' in the last component match like a file search ('[' is an ordinary character).
std::int16_t FileExists(const std::string& Path);
// True when Path itself names a file: no pattern is matched, and a folder or a link to nothing is
// not a file.
bool IsFile(const std::string& Path);
bool DirectoryExists(const std::string& Path);
std::uint64_t FileSize(const std::string& Path);
// Sizes of all files below Path; symbolic links are not followed.
std::uint64_t DirectorySize(const std::string& Path);
bool IsDirectoryEmpty(const std::string& Path);
int FileCount(const std::string& Path, bool Recursive);

// Free bytes for the caller on the file system of Path: 0 for an empty Path, 209,715,200 for a
// network path ("\\server\share"), -1 when Path does not exist.
std::int64_t DiskFree(std::string Path);
bool GetDiskFreeSpaceA(const std::string& Path, std::int64_t& FreeBytes);

// Copy progress, in the shape of the system's extended copy.
constexpr std::uint32_t PROGRESS_CONTINUE = 0, PROGRESS_CANCEL = 1, PROGRESS_STOP = 2, PROGRESS_QUIET = 3;
constexpr std::uint32_t CALLBACK_CHUNK_FINISHED = 0, CALLBACK_STREAM_SWITCH = 1;
constexpr std::uint32_t COPY_FILE_FAIL_IF_EXISTS = 0x1;
using CopyProgressRoutine = std::uint32_t (*)(std::int64_t TotalFileSize, std::int64_t TotalBytesTransferred,
                                              std::int64_t StreamSize, std::int64_t StreamBytesTransferred,
                                              std::uint32_t StreamNumber, std::uint32_t CallbackReason,
                                              int SourceFile, int DestinationFile, void* Data);

// Copies one file to a temporary name beside Dest and renames it into place, so a failed or cancelled
// copy leaves no partial file. *Cancel non-zero, or the routine answering cancel or stop, ends it.
bool CopyFileA(const std::string& Source, const std::string& Dest, CopyProgressRoutine Progress, int* Cancel,
               std::uint32_t Flags);
// Copies a folder tree. Hidden entries are copied; symbolic links are copied as links, never followed.
// False when Source is not a folder or anything could not be copied.
bool CopyDirectory(const std::string& Source, const std::string& Dest, CopyProgressRoutine Progress,
                   int* Cancel, std::uint32_t Flags, int Level = 0);
// Deletes a folder's content (and the folder unless KeepFolder). Links inside are removed, never
// followed; a Folder that is itself a link is refused. True for a missing folder.
bool DeleteDirectory(const std::string& Folder, bool KeepFolder);
// The same for the folder Name in the folder open as Dir: nothing is resolved by path.
bool DeleteDirectoryAt(int Dir, const std::string& Name, bool KeepFolder);
// The same for each of Names in Parent, resolved once (by the rule of every output) and held for
// all of them. True when every one went (or was not there).
bool DeleteDirectories(const std::string& Parent, const std::vector<std::string>& Names, bool KeepFolder);

// A value of the version block of an executable, or "0.0.0.0".
std::string GetVersionInfo(const std::string& File, const std::string& Key);
std::string FileVersion(const std::string& File);
std::string FileVersion(const std::string& File, int Parts);
// The first Parts numbers of a version text ("3.1.0.27", 2 -> "3.1").
std::string VersionParts(const std::string& Version, int Parts);

char FirstDriveFromMask(std::uint32_t Mask);
std::string ExtractDrive(const std::string& FileName);
std::string ExcludeDrive(const std::string& FileName);
bool CheckFileName(const std::string& Name);
// Folder/Base_NNN + Ext for the first NNN in 001..099 that is free, else "".
std::string GenerateFileName(const std::string& Folder, const std::string& Base, const std::string& Ext);
std::string MinimizeFileSize(std::int64_t Size);
struct FILETIME {
  std::uint32_t dwLowDateTime = 0, dwHighDateTime = 0;
};
bool ValidFileTime(const FILETIME& Time);

bool GetTempPathA(std::string& Path);
bool GetTempFileNameA(std::string& Name);

// Asks the system to restart or power off. The request goes through the runner, which gets the
// argument vector of the command ("systemctl", ...) and answers whether it was accepted; tests
// replace it.
bool ShutdownWindows(bool Reboot, bool Force);
using ShutdownRunner = std::function<bool(const std::vector<std::string>& argv)>;
void SetShutdownRunner(ShutdownRunner runner);

}  // namespace KOAUTILS
