// The squeeze engine's interfaces: IDVDCompactor3 (the engine), IDVDTitle3 (one title of the open
// DVD) and the event interface with OnProcessState, plus the class identifier, the ProgIDs and
// the state codes the engine reports (koa::engine, from the job's own header: its copy modes,
// commands and states are the members' values as they stand).
//
// Calling order: OpenFromFolder; the lists (titles, audio tracks, sizes); SetMode, OutputSize,
// SetLanguageRemoveMode and the title selection; SaveToFolder, which returns at once; then
// OnProcessState events until one end state. Every member may be called from one thread (the
// caller's); events come from the engine's own thread while a job runs, and from the caller's
// thread inside OpenFromFolder.
//
// GetAdditionalParam names: "DVD_PROTECTED" (VT_BOOL), "ERROR_TEXT" (VT_BSTR: why the last job
// ended with an error state, with the place where it is known; empty when it did not) and
// "DVD_NOTES" (VT_BSTR: what the user is told of the open DVD, one line each, such as "VTS_01_0.IFO
// is damaged (WHY); its backup VTS_01_0.BUP is read in its place"; empty when there is nothing) and
// "JOB_NOTES" (VT_BSTR: what the user is told of how the last job went, one line each, such as
// audio packs of a stream a title leaves out that stay in a cell it shares with a title keeping the
// stream) and "OUTPUT_BYTES" (VT_UI8: the bytes of the last finished copy's VIDEO_TS, counted in
// the folder the job wrote into). With end state 207, "ERROR_TEXT" names the smallest size the
// squeeze reached.
#pragma once

#include <type_traits>

#include "engine/dvd/job_states.h"
#include "platform/com/com.h"

struct IDVDTitle3 : IDispatch {
  KOA_INTERFACE_ID("6F0C3E51-8A44-4B0C-9D8E-2C71B4A6E301");
  virtual HRESULT get_Duration(double* Seconds) = 0;           // 1
  virtual HRESULT get_audioTracksCount(LONG* Count) = 0;       // 2
  virtual HRESULT get_audioTrackNumber(LONG* Track) = 0;       // 3: the current track (a cursor)
  virtual HRESULT put_audioTrackNumber(LONG Track) = 0;        // 3
  virtual HRESULT get_audioLanguageCode(SHORT* Code) = 0;      // 4: two letters, "en" = 0x656E; 0 none
  virtual HRESULT get_audioCodecName(BSTR* Name) = 0;          // 5: "AC3", "MPEG", "LPCM", "DTS", ...
  virtual HRESULT get_Used(VARIANT_BOOL* Used) = 0;            // 6
  virtual HRESULT put_Used(VARIANT_BOOL Used) = 0;             // 6
  virtual HRESULT get_ShrinkMode(LONG* Mode) = 0;              // 7: 0 copied, 2 left out as a stub
  virtual HRESULT put_ShrinkMode(LONG Mode) = 0;               // 7
  virtual HRESULT get_audioTrackUsed(VARIANT_BOOL* Used) = 0;  // 8: of the current track
  virtual HRESULT put_audioTrackUsed(VARIANT_BOOL Used) = 0;   // 8
  virtual HRESULT get_chaptersCount(LONG* Count) = 0;          // 9
  virtual HRESULT get_subpicturesCount(LONG* Count) = 0;       // 10
  virtual HRESULT get_Size(double* KBytes) = 0;                // 11: the title's VOB bytes / 1024

 protected:
  ~IDVDTitle3() = default;
};

struct IDVDCompactor3 : IDispatch {
  KOA_INTERFACE_ID("6F0C3E52-8A44-4B0C-9D8E-2C71B4A6E301");
  // Analyses the DVD in Folder: a VIDEO_TS folder, the folder holding it (names in any case), or
  // an ISO image. Synchronous; reports 0x10000 + percent by event while it reads.
  virtual HRESULT OpenFromFolder(BSTR Folder) = 0;                         // 1
  virtual HRESULT get_TitlesCount(LONG* Count) = 0;                        // 2
  virtual HRESULT TitleGetAt(LONG Index, IDVDTitle3** Title) = 0;          // 3: 0-based, title-table order
  virtual HRESULT get_MovieTitlesCount(LONG* Count) = 0;                   // 4
  virtual HRESULT MovieTitleIndexGetAt(LONG Index, LONG* TitleIndex) = 0;  // 5
  virtual HRESULT get_InputSize(LONG* KBytes) = 0;                         // 6: every file of VIDEO_TS
  virtual HRESULT get_RegionEnable(LONG* Mask) = 0;  // 7: bit n-1 set = not for region n
  virtual HRESULT GetAdditionalParam(
      BSTR Name, VARIANT* Value) = 0;      // 8: "DVD_PROTECTED", "ERROR_TEXT", "DVD_NOTES", "JOB_NOTES"
  virtual HRESULT SetMode(LONG Mode) = 0;  // 9: kCopyMode...
  virtual HRESULT SetLanguageRemoveMode(LONG Mode) = 0;  // 10: 0 = audio follows audioTrackUsed
  virtual HRESULT get_OutputSize(LONG* KBytes) = 0;      // 11
  virtual HRESULT put_OutputSize(LONG KBytes) = 0;       // 11
  // Starts the job that writes the copy into Folder/VIDEO_TS and Folder/AUDIO_TS; returns at once.
  virtual HRESULT SaveToFolder(BSTR Folder) = 0;           // 12
  virtual HRESULT get_ProgressState(double* Percent) = 0;  // 13
  virtual HRESULT SetProcessState(LONG State) = 0;         // 14: kProcess...

 protected:
  ~IDVDCompactor3() = default;
};

// Events (dispatch only; called through Invoke):
//   OnProcessState(LONG State, VARIANT_BOOL* Cancel), Cancel passed by reference and not read.
struct _IDVDCompactor3Events : IDispatch {
  KOA_INTERFACE_ID("6F0C3E53-8A44-4B0C-9D8E-2C71B4A6E301");

 protected:
  ~_IDVDCompactor3Events() = default;
};
inline constexpr DISPID DISPID_OnProcessState = 1;

inline constexpr CLSID CLSID_DVDCompactor3 = MakeGuid("6F0C3E54-8A44-4B0C-9D8E-2C71B4A6E301");
inline constexpr const char* kDVDCompactor3ProgId = "KoaCompactor3.DVDCompactor3";
inline constexpr const char* kDVDCompactor3VersionedProgId = "KoaCompactor3.DVDCompactor3.1";
inline constexpr const char* kKoaCompactor3LibId = "{6F0C3E55-8A44-4B0C-9D8E-2C71B4A6E301}";

// The job's modes, commands and states (engine/dvd/job_states.h) cross the members as LONG.
static_assert(std::is_same_v<std::underlying_type_t<koa::engine::CopyMode>, LONG>);
