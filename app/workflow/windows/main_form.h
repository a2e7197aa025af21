// TfrmMain: the program's main window and the home of the copy workflow: source and target lists,
// copy mode, titles and languages, output size, temporary folder, the preview and the checks before a
// copy. It starts in three stages (constructor, first show, a one-shot 50 ms start timer) and saves
// its settings when it is destroyed, before its components go.
#pragma once

#include <QTimer>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/koa_registry.h"
#include "app/workflow/clients/compactor_client.h"
#include "app/workflow/clients/disc_writer_client.h"
#include "app/workflow/copy_selection.h"
#include "app/workflow/devices/device_broadcasts.h"
#include "app/workflow/main_texts.h"
#include "app/workflow/source_info.h"
#include "app/workflow/windows/player_ctrl.h"
#include "app/workflow/windows/player_frame.h"
#include "components/drag_files.h"
#include "components/form_shadow.h"
#include "components/skin_combo_box.h"
#include "platform/i18n/lang.h"
#include "platform/skin/skinctrls.h"
#include "platform/vcl/vcl.h"
#include "platform/win32/system/process.h"

// The settings store on the program key, alive from before the first window to after the last.
KOARegistry& ProgramSettings();

// The target disc's status (SetDestinationStatus).
enum TDestinationStatus : int { dsReady = 0, dsNotWritable = 1, dsNoDisc = 2, dsEraseNeeded = 3 };
// The lists RepaintLists repaints.
enum TListChoice : int { rlSource = 0, rlTarget = 1, rlBoth = -1 };

class TfrmMain : public koa::vcl::TForm, public TMainWindowTexts {
 public:
  explicit TfrmMain(koa::vcl::TComponent* AOwner);
  ~TfrmMain() override;

  using TspZUTSkinComboBox = koa::components::TspZUTSkinComboBox;
  using TspZUTDragFiles = koa::components::TspZUTDragFiles;

  // Layout: each control's field has the control's own class, the kind its row in the layout makes.
  koa::vcl::TPanel* pnlBackground;
  koa::skin::TspDynamicSkinForm* spDynamicSkinForm1;
  koa::components::TZUTFormShadow* ZUTFormShadow;
  koa::i18n::TsiLang* siLang1;
  koa::vcl::TApplicationEvents* aeMain;
  koa::skin::TspSkinPanel* pnlInput;
  koa::skin::TspSkinStdLabel* Label3;
  TspZUTSkinComboBox* cmbInput;
  koa::skin::TspSkinButton* btnInputEject;
  koa::skin::TspSkinButton* btnOpenSource;
  koa::skin::TspSkinStdLabel* Label5;
  koa::skin::TspSkinComboBox* cmbMode;
  koa::vcl::TPanel* pnlLVMode;
  koa::vcl::TPanel* pnlMode;
  koa::vcl::TShape* shpSelect;
  koa::vcl::TImage *imgEntireDVD, *imgWithoutExtras, *imgOnlyMovie, *imgUserDefined;
  koa::skin::TspSkinStdLabel *lblEntireDVD, *lblWithoutExtras, *lblOnlyMovie, *lblUserDefined;
  koa::skin::TspSkinStdLabel* lblTitles;
  koa::vcl::TPanel* pnlLVTitles;
  koa::skin::TspSkinListView* lvTitles;
  koa::vcl::TPanel* pnlNoDVDTitles;
  koa::skin::TspSkinStdLabel* lblNoDVDTitles;
  koa::skin::TspSkinStdLabel* lblLanguages;
  koa::vcl::TPanel* pnlLVLang;
  koa::skin::TspSkinListView* lvLang;
  koa::vcl::TPanel* pnlNoDVDLang;
  koa::skin::TspSkinStdLabel* lblNoDVDLang;
  koa::vcl::TPanel* pnlTitlesLang;
  koa::vcl::TPanel* pnlTVTitlesLang;
  koa::skin::TspSkinTreeView* tvTitlesLang;
  koa::vcl::TPanel* pnlNoDVDTitlesLang;
  koa::skin::TspSkinStdLabel* lblNoDVDTitlesLang;
  koa::skin::TspSkinCheckRadioBox* chbWithMenu;
  koa::skin::TspSkinStdLabel* lblSize;
  koa::vcl::TPopupMenu *pmTitles, *pmLang, *pmPlayer, *pmListView;
  koa::skin::TspSkinStdLabel* lblPreview;
  koa::vcl::TPanel* pnlPlayer;
  TframePlayer* frameDVDPlayer;
  koa::vcl::TPanel* pnlDVDPlayer;
  TCDVDPlayerCtrl3* DVDPlayer;
  koa::vcl::TPanel* pnlBlack;
  koa::vcl::TPanel* pnlFullScreen;
  koa::vcl::TButton* btnFullScreen;
  koa::vcl::TGroupBox* pnlOutput;
  koa::skin::TspSkinStdLabel* lblOutput;
  koa::vcl::TPanel* pnlCmbOutput;
  TspZUTSkinComboBox* cmbOutput;
  koa::skin::TspSkinButton* btnOutputEject;
  koa::skin::TspSkinButton* btnOpenDest;
  koa::skin::TspSkinStdLabel* lblTempFolder;
  koa::skin::TspSkinEdit* edTempFolder;
  koa::skin::TspSkinButton* btnBrowseTemp;
  koa::skin::TspSkinCheckRadioBox* chbDelTemp;
  koa::skin::TspSkinStdLabel* lblOutputSize;
  koa::skin::TspSkinComboBox* cmbOutputSize;
  koa::skin::TspSkinSpinEdit* spOutputSize;
  koa::vcl::TPanel* pnlOutputSize;
  koa::vcl::TImage* imgGrad;
  koa::skin::TspSkinStdLabel* lblOutputSizeText;
  koa::vcl::TPanel* pnlStart;
  koa::skin::TspSkinStdLabel* lblHelp;
  koa::skin::TspSkinStdLabel* lblAbout;
  koa::skin::TspSkinButton* btnStartCopy;
  TCDVDCompactor3* Shrinker;
  TDataWriter4* DataWriter;
  koa::vcl::TActionList* ActionList1;
  koa::vcl::TAction *acOpenTemp, *acPlay, *acCheckMain, *acCheckMainLang, *acCheckAll, *acExpandAll,
      *acCollapseAll, *acCheckLangMain, *acCheckLangAll, *acFullScreen, *acNormalView, *acBrowseInput,
      *acBrowseOutput, *acBrowseTemp;
  koa::vcl::TTimer *tmrStart, *tmrMediaChange, *tmInputSize;
  TspZUTDragFiles* spZUTDragFiles[10];
  koa::vcl::TImageList *ilBookmarks, *ilModes, *imlChecks, *imlChecksDisabled;

  // What the user has chosen to copy; the title list, the language list and the tree show it.
  CopySelection Selection;

  // State
  bool IsWinNT = true;
  bool FirstShow = true;
  std::uint32_t TroubleshootingViewerPid = 0;
  int& CurrentCopyMode = Selection.Mode;
  int PlayerLeft = 0, PlayerTop = 0, PlayerRightMargin = 0, PlayerBottomMargin = 0;
  bool Maximised = false, MaximisedBeforeFullScreen = false;
  std::string AppTitleText;
  std::vector<int>& MainTitleRows = Selection.MainTitleRows;
  bool NoDvdOpened = true;
  std::string DvdFolderPath, DvdIfoPath;
  std::string InputStatusText;
  bool StartupSelection = false;
  bool DeviceChangeEnabled = false;
  int DriveCount = 0;
  int WriterDriveIndex = -1;
  int DiscType = 0, DiscState = 0;
  std::string DiscTypeName, DiscStateName, DestinationProblem, DestinationStatus;
  bool DestinationUsable = false;
  double DiscCapacity = 0;
  bool WaitingForMedia = false, RefocusOutputList = false, RefocusBrowseButton = false;
  bool InputSelectionByCode = false, InputClickRunning = false, OutputClickRunning = false;
  bool TreeChangeAllowed = false;
  bool TitleSelectEnabled = true;
  bool SelectionFromPlayer = false;
  bool SourceLostDuringCopy = false;
  // Set while the window itself clears or moves the language list's selection, so that the list's
  // selection handler leaves the preview alone.
  bool LanguageReselect = false;
  koa::vcl::TForm* FormAbout = nullptr;
  // Recent folders are rewritten at the end only for a list whose stored folders were loaded.
  bool InputPathsLoaded = false, OutputPathsLoaded = false;
  // Longest wait for the preview's ready report after a DVD with menus was opened.
  int PlayerInitialisedTimeoutMs = 15000;
  // A program the troubleshooting pages open in, given "FILE::PAGE" (tests put a stand-in here);
  // empty: the viewer the main help opens in.
  std::string TroubleshootingViewer;

  // Start-up and shut-down
  void FormShow(koa::vcl::TObject* Sender);
  void tmrStartTimer(koa::vcl::TObject* Sender);
  void InitTempFolder();
  void SetUpWriterLog();
  void Dispatch(koa::vcl::TMessage& Message) override;
  void CheckDiscDrives();
  // Waits (processing messages) until the writer is idle and shows its error, if any, with help.
  // False when the writer stayed busy too long (nothing shown).
  bool WaitForWriter();
  void WaitForWriterIdle(int TotalMs, int StepMs);
  void CopyBeforeWrite(koa::vcl::TObject*) {}
  void CopyAfterWrite(koa::vcl::TObject*) {}
  void ReleasePreviewDisc(koa::vcl::TObject*);
  void CopyBeforeEject(koa::vcl::TObject*) {}

  // Texts
  void LoadStrings();
  void LoadHints();
  void LoadPlayerTexts();

  // Keys, full screen, help
  void aeMainMessage(koa::vcl::TMsg& Msg, bool& Handled);
  void acFullScreenNormalViewExecute(koa::vcl::TObject* Sender);
  void btnFullScreenClick(koa::vcl::TObject* Sender);
  void spDynamicSkinForm1Maximize(koa::vcl::TObject* Sender);
  void spDynamicSkinForm1Restore(koa::vcl::TObject* Sender);
  bool FullScreen() const { return frameDVDPlayer->Left() == 0; }
  void PlaceNormalView();
  void ShowHelp(const std::string& Topic);
  void ShowTroubleshootingTopic(int Code);
  void EndTroubleshootingViewer();
  void lblHelpClick(koa::vcl::TObject* Sender);
  void lblAboutClick(koa::vcl::TObject* Sender);
  // The licence agreement the About box shows: the file "PathToLicence" names, else the one beside
  // the program (the machine-wide settings are the installer's and read-only to the program).
  static std::string LicenceAgreement();
  static void FillHorizontalGradient(koa::vcl::TCanvas* Canvas, koa::vcl::TColor From,
                                     const koa::vcl::TRect& Rect, koa::vcl::TColor To);

  // Lists
  void FillDriveEntries(const std::vector<std::pair<std::string, std::string>>* Drives);
  void LoadRecentPaths(TspZUTSkinComboBox* List);
  void SaveRecentPaths(TspZUTSkinComboBox* List);
  void FreeListEntries(TspZUTSkinComboBox* List);
  bool ListHasPath(const std::string& Path, TspZUTSkinComboBox* List);
  int AddRecentPath(const std::string& Path, TspZUTSkinComboBox* List);
  bool IsDiscDriveRoot(const std::string& Path);
  void OpenSourcePath(const std::string& Path);
  bool BrowseForFolder(const std::string& Title, std::string& Path, bool CheckDestination, bool CheckTemp);
  void EnableTempFolderControls(bool On);
  void SelectEntry(TspZUTSkinComboBox* List, int Index);
  void cmbInputClick(koa::vcl::TObject* Sender);
  void cmbOutputClick(koa::vcl::TObject* Sender);
  void cmbClickBeforeChange(koa::vcl::TObject* Sender, int ItemIndex, bool& AllowChange);
  void cmbKeyDown(koa::vcl::TObject* Sender, koa::vcl::WORD& Key, koa::vcl::TShiftState Shift);
  void cmbMouseWheel(koa::vcl::TObject* Sender, koa::vcl::TShiftState Shift, int WheelDelta,
                     const koa::vcl::TPoint& MousePos, bool& Handled);
  void DrawSourceFace(koa::vcl::TCanvas* Canvas, int Index, TspZUTSkinComboBox* List, koa::vcl::TRect Rect);
  void DrawSourceListItem(koa::vcl::TCanvas* Canvas, int Index, TspZUTSkinComboBox* List,
                          koa::vcl::TRect Rect);
  void btnOpenSourceClick(koa::vcl::TObject* Sender);
  void btnOpenDestClick(koa::vcl::TObject* Sender);
  void btnBrowseTempClick(koa::vcl::TObject* Sender);
  void acOpenTempExecute(koa::vcl::TObject* Sender);
  void ZUTDragFilesDragFinish(koa::vcl::TObject* Sender, koa::vcl::TStrings* Files);

  // Drives and the target disc (main_drives.cpp)
  void SelectWriterDrive(int DriveNumber);
  void DataWriterMediaChange(koa::vcl::TObject* Sender);
  void tmrMediaChangeTimer(koa::vcl::TObject* Sender);
  void UpdateDiscInfo();
  void SetDestinationStatus(int Status);  // a TDestinationStatus
  void SetCdCapacity(int State, bool WriteOnce);
  void SetDvdCapacity(int State, bool WriteOnce, bool DoubleLayer);
  void SetBdCapacity(int State, bool WriteOnce, bool DoubleLayer);
  void ClearDiscInfo();
  void RepaintLists(int Which);  // a TListChoice; then pending messages run
  void HandleDeviceChange(koa::vcl::TMessage& Message);
  // The drive a device-change broadcast is about when it concerns a drive's medium: its device
  // node (the drives' key); empty for anything else.
  static std::string VolumeLetter(const koa::vcl::TMessage& Message);
  void HandleVolumeEvent(int Event, const std::string& Drive);

  // Opening a DVD
  bool OpenDvd(const std::string& Path);
  // The engine's OpenFromFolder, on a thread of its own: the engine reads the DVD's tables in its
  // disc probe first, which a damaged disc may keep busy for up to a minute. Meanwhile the window
  // keeps painting and the open-progress window, modal, says that the DVD is being checked.
  HRESULT OpenInEngine(const std::string& Folder);
  bool EngineOpening() const { return engine_opening_; }
  void ShowDvdNotes();
  void RefreshDvdViews();
  void ClearDvdViews();
  void UpdateInputSizeLabel();
  void FillTitleList();
  void FillLanguageList(int Row);
  void FillTitleTree();
  void AddMenuNodes();
  void ClearTitleList();
  void ClearLanguageList();
  void ClearTitleTree();
  bool FitListColumns(koa::vcl::TListView* ListView);
  void PlayerFrameChangeCell(koa::vcl::TObject* Sender, int Title, int Chapter, int AudioStream);
  // The drive's and the disc's regions compared after a DVD was opened from a drive; on a
  // mismatch the region notice, and on "Yes" the drive's region change (main_region.cpp).
  bool RegionCheck(const std::string& DvdFolder);
  void FillRegionNotice(std::uint8_t DriveRegions, std::uint8_t DiscRegions);
  bool ChangeDriveRegion(const std::string& Drive);
  // Opens a closed tray of the list's selected drive (closing the preview's disc when it is the
  // source drive) and closes an open one.
  void btnEjectClick(koa::vcl::TObject* Sender);
  // The engine title index of a title row (row 0 is the menu row: -1).
  int RowTitleIndex(int Row) const;
  int NodeTitleIndex(koa::vcl::TTreeNode* Node) const;
  // The selection shown: a title row's tick, a top node's and its children's pictures, the tree's.
  void ShowRowCheck(int Row);
  void ShowNodeTicks(koa::vcl::TTreeNode* Top);
  void ShowTreeTicks();
  // The DVD menus in the order the lists show them, with their captions.
  std::array<std::pair<int, const std::string*>, 5> MenuCaptions() const;

  // Copy modes and selection
  void LoadModeCaptions();
  void SelectCopyModeItem(int N);
  void cmbModeClick(koa::vcl::TObject* Sender);
  void SetCopyMode(int Mode);
  void ShowTitleTree(bool On);
  bool DiscHasMenus();
  void ResetTitleCheck(int Row);
  void ToggleLanguageCheck(int Row);
  void SelectTreeNode(koa::vcl::TTreeNode* Node);
  koa::vcl::TTreeNode* NextTreeNode();
  koa::vcl::TTreeNode* PrevTreeNode();
  void ToggleTreeCheck(koa::vcl::TTreeNode* Node);
  void lvTitlesSelectItem(koa::vcl::TObject* Sender, koa::vcl::TListItem* Item, bool Selected);
  void lvTitlesMouseDown(koa::vcl::TObject* Sender, koa::vcl::TMouseButton Button,
                         koa::vcl::TShiftState Shift, int X, int Y);
  void lvLangSelectItem(koa::vcl::TObject* Sender, koa::vcl::TListItem* Item, bool Selected);
  void lvLangMouseDown(koa::vcl::TObject* Sender, koa::vcl::TMouseButton Button, koa::vcl::TShiftState Shift,
                       int X, int Y);
  void tvTitlesLangMouseDown(koa::vcl::TObject* Sender, koa::vcl::TMouseButton Button,
                             koa::vcl::TShiftState Shift, int X, int Y);
  void tvTitlesLangDblClick(koa::vcl::TObject* Sender);
  void tvTitlesLangKeyDown(koa::vcl::TObject* Sender, koa::vcl::WORD& Key, koa::vcl::TShiftState Shift);
  void acCheckMainExecute(koa::vcl::TObject* Sender);
  void acCheckMainLangExecute(koa::vcl::TObject* Sender);
  void acCheckAllExecute(koa::vcl::TObject* Sender);
  void acCheckLangMainExecute(koa::vcl::TObject* Sender);
  void acCheckLangAllExecute(koa::vcl::TObject* Sender);

  // Output size and checks
  void FillOutputSizes();
  void cmbOutputSizeClick(koa::vcl::TObject* Sender);
  void tmInputSizeTimer(koa::vcl::TObject* Sender);
  int OutputSizeMB() const;
  void SetOutputSizeMax(int Max);
  void ShowOutputSize();
  void CoverList(koa::vcl::TPanel* Cover, koa::vcl::TWinControl* List, bool Covered);
  void spOutputSizeChange(koa::vcl::TObject* Sender);
  bool CheckBeforeCopy(SourceInfo* SourceEntry, SourceInfo* TargetEntry);
  // The folders the checks made for a burn's temporary folder, the deepest first: removed again
  // when the checks refuse the copy and after the job, those that it left empty.
  std::vector<std::string> MadeTempFolders;
  void RemoveMadeTempFolders();
  void btnStartCopyClick(koa::vcl::TObject* Sender);
  // The message that ends a copy job (Code a copy result, ErrorText the writer's error text).
  void ShowCopyResult(int Code, const std::string& ErrorText);
  void ShowCopyOutcome(const CopyOutcome& Outcome);
  // After a job: the source opened again a moment after the final message.
  void ReopenSourceSoon();
  void ReopenSource();
  void ShowProtectedContentNotice();

 private:
  // The window's controls from its tables of controls, a panel at a time; then its other components;
  // then its events.
  void BuildLayout();
  void LayOutSourcePanel();
  void LayOutContentLists();
  void LayOutPreview();
  void LayOutTargetPanel();
  void LayOutBottomPanel();
  void BuildCommands();
  void ConnectEvents();
  void AwaitMedia();
  void ApplyCapacity(int State, bool WriteOnce, double Capacity);
  double WriterCapacity(int Family, bool DoubleLayer) const;
  koa::vcl::TWinControl* focus_while_waiting_ = nullptr;
  std::unique_ptr<TDeviceBroadcasts> device_broadcasts_;
  std::unique_ptr<QTimer> media_change_retry_;  // a media change waiting for the writer to be idle
  void LoadOneList(TspZUTSkinComboBox* List);
  std::vector<std::string> title_captions_;  // the title rows' captions, in the selection's order
  std::string LanguageRowCaption(std::uint16_t Code, const std::string& Codec) const;
  // The troubleshooting viewer started last, by a pidfd of its own (-1 when none): the process goes
  // to the background reaper once started, so one the user closes leaves nothing behind.
  int troubleshooting_viewer_ = -1;
  // The open-error message, once per user action, with why the DVD did not open when that is known.
  void ShowOpenError();
  // After a failed open: entry 1 is selected and opened, unless it is the folder that failed.
  void SelectFirstSourceAfterFailure(const std::string& Failed);
  bool open_failure_shown_ = false;
  bool engine_opening_ = false;  // OpenInEngine waits for the engine: nothing else may call it
  std::string open_problem_;  // why the last open failed (no engine, the engine's reason); empty when unknown
  bool setting_failure_shown_ = false;  // a setting that could not be saved was reported
  int chosen_output_size_ = 4370;       // MB, the preset's or the size typed, before any limit
  bool output_size_by_code_ = false;    // the spin edit's value is being set by the window itself
  int typed_output_size_ = 0;           // MB, the size the user last typed in the spin edit; 0: none
};

// The skin's frame around the main window's client area (its borders and its caption), by which the
// window's least sizes are larger than its client area.
constexpr int kWindowFrameWidth = 764 - 754;
constexpr int kWindowFrameHeight = 644 - 612;

extern TfrmMain* frmMain;
