// The main window's texts: one field per text, each with its identifier and English default in one
// table, loaded once through the window's translation component.
#pragma once

#include <string>

#include "platform/i18n/lang.h"

// field, identifier, English default
#define KOA_MAIN_WINDOW_TEXTS(X)                                                                            \
  X(msgOpenFromFolder, "msgOpenFromFolder", "Open DVD from folder...")                                      \
  X(msgSaveToFolder, "msgSaveToFolder", "Copy DVD to folder...")                                            \
  X(msgDrivesCaption, "msgDrivesCaption", "Drives:")                                                        \
  X(msgRecentDVDCaption, "msgRecentDVDCaption", "Recent DVD Folders:")                                      \
  X(msgRecentCaption, "msgRecentCaption", "Recent Folders:")                                                \
  X(msgFoldersCaption, "msgFoldersCaption", "HDD Folders:")                                                 \
  X(msgSelectDVD, "msgSelectDVD", "Select DVD folder")                                                      \
  X(msgSelectOutput, "msgSelectOutput", "Select output folder")                                             \
  X(msgDetectTypeDisc, "msgDetectTypeDisc", "Detecting disc type...")                                       \
  X(msgOpenError, "msgOpenError", "DVD opening error.")                                                     \
  X(msgOpenErrorPlay, "msgOpenError", "Cannot play DVD.")                                                   \
  X(msgCheckingDvd, "msgCheckingDvd", "Checking the DVD...")                                                \
  X(msgNoOpenDVD, "msgNoOpenDVD", "No opened DVD!")                                                         \
  X(msgNoDVDToCopy, "msgNoDVDToCopy", "No DVD to copy")                                                     \
  X(msgErrDVDContentProtect, "msgErrDVDContentProtect",                                                     \
    "This DVD contains copyright-protected content.\n\nIf you wish to process an encrypted disc using our " \
    "software, you should install some third party decrypting software.")                                   \
  X(msgLearnMore, "msgLearnMore", "Learn more...")                                                          \
  X(msgCancel, "msgCancel", "Cancel")                                                                       \
  X(cptTitle, "cptTitle", "Title")                                                                          \
  X(msgMenu, "msgMenu", "DVD Menu")                                                                         \
  X(msgMenuRoot, "msgMenuRoot", "Root Menu")                                                                \
  X(msgMenuChapter, "msgMenuChapter", "Chapter Menu")                                                       \
  X(msgMenuAudio, "msgMenuAudio", "Audio Menu")                                                             \
  X(msgMenuSubtitles, "msgMenuSubtitles", "Subtitles Menu")                                                 \
  X(msgMenuAngle, "msgMenuAngle", "Angle Menu")                                                             \
  X(cptTitleLang, "cptTitleLang", "Titles and languages:")                                                  \
  X(msgEntireDVD, "msgEntireDVD", "Entire DVD")                                                             \
  X(msgEntireDVDInfo, "msgEntireDVDInfo", "with menus and extras")                                          \
  X(msgEntireDVDTip, "msgEntireDVDTip", "Copy the whole DVD with all the menus and extras.")                \
  X(msgWithoutExtras, "msgWithoutExtras", "Without Extras")                                                 \
  X(msgWithoutExtrasInfo, "msgWithoutExtrasInfo", "extras will be removed")                                 \
  X(msgWithoutExtrasTip, "msgWithoutExtrasTip", "Copy the DVD with menus. Extras will be removed.")         \
  X(msgOnlyMovie, "msgOnlyMovie", "Only Movie")                                                             \
  X(msgOnlyMovieInfo, "msgOnlyMovieInfo", "copy only the movie")                                            \
  X(msgOnlyMovieTip, "msgOnlyMovieTip", "Copy only the main movie. Menus and extras will be removed.")      \
  X(msgUserDefined, "msgUserDefined", "User Defined")                                                       \
  X(msgUserDefinedInfo, "msgUserDefinedInfo", "copy the selected titles")                                   \
  X(msgUserDefinedTip, "msgUserDefinedTip",                                                                 \
    "Copy the DVD with menus. Only the selected titles and languages will be included.")                    \
  X(msgStandartDVD, "msgStandartDVD", "Standard DVD-R(W)")                                                  \
  X(msgDoubleLayerDVD, "msgDoubleLayerDVD", "Double-Layer DVD-R(W)")                                        \
  X(msgCustom, "msgCustom", "Custom...")                                                                    \
  X(msgDlgNoSourceDVD, "msgDlgNoSourceDVD", "No DVD for copying")                                           \
  X(msgDlgNoSourceDVDAct, "msgDlgNoSourceDVDAct", "Insert disc or select DVD on HDD")                       \
  X(msgNoChecked, "msgNoChecked", "There are no selected titles for copying.")                              \
  X(msgDlgFolderNotExist, "msgDlgFolderNotExist", "Output folder does not exist")                           \
  X(msgDlgFolderNotExistAct, "msgDlgFolderNotExistAct", "Select another folder")                            \
  X(msgSourceDestCoin, "msgSourceDestCoin", "Source DVD folder coincides with target folder")               \
  X(msgSourceDestCoinAct, "msgSourceDestCoinAct", "Select another folder")                                  \
  X(msgSourceTempCoin, "msgSourceTempCoin", "The source DVD folder coincides with the temporary folder.")   \
  X(msgSourceTempCoinAct, "msgSourceTempCoinAct", "Select another temporary folder.")                       \
  X(msgDlgNoDisc, "msgDlgNoDisc", "No disc")                                                                \
  X(msgDlgNoDiscFull, "msgDlgNoDiscFull", "No disc in destination drive")                                   \
  X(msgDlgNoDiscAct, "msgDlgNoDiscAct", "Insert disc")                                                      \
  X(msgDlgNotWritable, "msgDlgNotWritable", "Disc is not writable")                                         \
  X(msgDlgNotWritableFull, "msgDlgNotWritableFull", "Destination disc is not writable")                     \
  X(msgDlgNotWritableAct, "msgDlgNotWritableAct", "Insert another disc")                                    \
  X(msgEraseNeeded, "msgEraseNeeded", "Erase needed")                                                       \
  X(msgSmallDestDisc, "msgSmallDestDisc",                                                                   \
    "The inserted target DVD has a smaller capacity than the selected output size. Select another output " \
    "size or insert a disc with a larger capacity.")                                                        \
  X(msgDlgNoTempFolder, "msgDlgNoTempFolder", "Temporary folder doesn't exist")                             \
  X(msgDlgNoTempFolderAct, "msgDlgNoTempFolderAct", "Set temporary folder on HDD")                          \
  X(msgVideotsExists, "msgVideotsExists",                                                                   \
    "The selected temporary directory already contains AUDIO_TS/VIDEO_TS folders. All the files present "  \
    "in these folders will be overwritten. Continue?")                                                      \
  X(msgAudioVideoTSExist, "msgAudioVideoTSExist",                                                           \
    "The selected output directory already contains AUDIO_TS/VIDEO_TS folders. All the files present in "  \
    "these folders will be overwritten. Continue?")                                                         \
  X(msgSmallDVDSpace, "msgSmallDVDSpace", "No free space on HDD for output files.")                         \
  X(msgSmallTempSpace, "msgSmallTempSpace", "No free space on HDD for temporary files.")                    \
  X(msgReleaseSpace, "msgReleaseSpace", "Please free %1 MB of disk space or select a folder on another disk.") \
  X(msgDiscIsReady, "msgDiscIsReady", "Disc is ready for burning")                                          \
  X(msgNoDisc, "msgNoDisc", "No Disc")                                                                      \
  X(msgUnknown, "msgUnknown", "Unknown")                                                                    \
  X(msgRefreshNeeded, "msgRefreshNeeded", "Refresh needed")                                                 \
  X(msgDiscEmpty, "msgDiscEmpty", "Disc Empty")                                                             \
  X(msgDiscOpen, "msgDiscOpen", "Disc Open")                                                                \
  X(msgDiscClosed, "msgDiscClosed", "Disc Closed")                                                          \
  X(msgDiscUnknown, "msgDiscUnknown", "Disc Unknown")                                                       \
  X(msgFormattable, "msgFormattable", "Formattable")                                                        \
  X(msgUnrecognized, "msgUnrecognized", "Unrecognized")                                                     \
  X(msgCopyingComplete, "msgCopyingComplete", "The copying finished successfully !")                        \
  X(msgCopyError, "msgCopyError", "Copying error!")                                                         \
  X(msgNotRead, "msgNotRead",                                                                               \
    "The program could not read the data from the disc. Make sure the disc is not scratched or damaged. "   \
    "The process was aborted.")                                                                             \
  X(msgNotReadFolder, "msgNotReadFolder",                                                                   \
    "The program could not read the data of the source DVD folder: its files are damaged. The process was " \
    "aborted.")                                                                                             \
  X(msgOutSize, "msgOutSize",                                                                               \
    "The output DVD size exceeds the selected size. You can try and convert the input DVD using the "       \
    "\"Without Extras\" or \"Only Movie\" modes to keep the size smaller.")                                 \
  X(msgNotOpen, "msgNotOpen",                                                                               \
    "An error was encountered while opening the source DVD. The operation was aborted.")                    \
  X(msgDVDStructureFailed, "msgDVDStructureFailed",                                                         \
    "The DVD-video files structure is corrupted (some files are missing).")                                 \
  X(msgBadQuality, "msgBadQuality",                                                                         \
    "The disc compression cannot be continued with the current settings, because the output quality will " \
    "be unacceptably low.\n\nWe recommend that you use a Double-Layer disc or use the \"Without Extras\" "  \
    "or \"Only Movie\" modes.")                                                                             \
  X(msgRegionNoChange, "msgRegionNoChange", "The DVD drive region has not been changed.")                   \
  X(msgInputDVDTip, "msgInputDVDTip",                                                                       \
    "Select the input DVD-drive or a folder \n on the computer hard disk drive, \n containing DVD video "   \
    "files.")                                                                                               \
  X(msgOutputDVDTip, "msgOutputDVDTip",                                                                     \
    "Select the target DVD drive or \n a computer hard disk drive folder \n to record the output DVD "      \
    "video.")                                                                                               \
  X(msgTitlesTip, "msgTitlesTip", "Titles")                                                                 \
  X(msgLanguagesTip, "msgLanguagesTip",                                                                     \
    "You can switch off the unused languages to decrease \n the compression of the main movie video "      \
    "files, \n thus enhancing its quality.")                                                                \
  X(msgTitlesLangsTip, "msgTitlesLangsTip", "Titles and languages")                                         \
  X(msgTempFolderTip, "msgTempFolderTip",                                                                   \
    "This folder will be used to store \n the temporary DVD image on your \n computer hard disk drive.")    \
  X(msgSelectOutputSizeTip, "msgSelectOutputSizeTip", "Set the desired output \n DVD size in this box.")   \
  X(msgOutputSizeTip, "msgOutputSizeTip", "The selected target DVD size.")

// The translated texts of the main window, one field each.
struct TMainWindowTexts {
// Each row of the list becomes one std::string field, named by the row's first argument, in list
// order, which is also the order of kTable's rows. Adding a text therefore takes one new X(...)
// row: the field, its table row and its loading all come from it.
#define KOA_TEXT_FIELD(field, id, def) std::string field;
  // Identifiers need not be unique across rows. msgOpenErrorPlay uses msgOpenError's identifier,
  // so both fields get that identifier's translation when the language has one, and they differ
  // only in their English defaults. The captions declared after the list are not rows, so
  // LoadMainTexts leaves them untouched.
  KOA_MAIN_WINDOW_TEXTS(KOA_TEXT_FIELD)
#undef KOA_TEXT_FIELD
  // Captions taken from the window's controls as they stand after translation.
  std::string cptTitles, cptLanguages, cptSize, cptOutputSize;
};

// One row of the table returned by MainTextTable: the identifier passed to TranslateText, the
// English default used when the language gives no text, and the field that receives the result.
struct TMainTextEntry {
  // This points at the string literal in the text list, so it lives for the whole program.
  const char* Id;
  const char* Default;
  // This is a pointer to member, so a single row serves any TMainWindowTexts object: LoadMainTexts
  // writes Texts.*Field for each row.
  std::string TMainWindowTexts::*Field;
};
// Every row, in table order.
const TMainTextEntry* MainTextTable(int& Count);

// Fills every field from Lang (the default where the active language has no text or an empty one).
void LoadMainTexts(const koa::i18n::TsiLang* Lang, TMainWindowTexts& Texts);

// Text without its last character (a whole UTF-8 character, not a byte).
std::string DropLastCharacter(const std::string& Text);
// At most Count UTF-8 characters of Text.
std::string FirstCharacters(const std::string& Text, std::size_t Count);
