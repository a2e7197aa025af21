/*
 * Checks the region notice dialog from several sides: what each of its answers returns and which
 * help topic its help label sends, how its named parts are laid out beside their captions, and how
 * MatchRegions and FillRegionNotice turn a drive mask and a disc's region value into region sets,
 * captions, ticks and bold labels. The fixture installs fixed text metrics before the application
 * exists, so every measured width depends only on caption length. It also clears the help handler
 * between tests.
 */
#include "app/region.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <filesystem>

#include "app/common_data.h"
#include "platform/i18n/sil_file.h"

using namespace koa::vcl;

namespace {

// Seven pixels per character and fifteen per line make every layout value exact; for example, a
// caption of 10 characters is 70 wide.
struct FixedMetrics : TTextMetrics {
  int TextWidth(const TFont&, const std::string& text) override { return 7 * static_cast<int>(text.size()); }
  int LineHeight(const TFont&) override { return 15; }
};

class Region : public ::testing::Test {
 protected:
  void SetUp() override {
    // The metrics are set before the application and data module are created, so every form made
    // in a test measures with them.
    SetTextMetrics(&metrics_);
    app_ = std::make_unique<TApplication>("test");
    app_->CreateForm(dmCommon);
  }
  // The handler is cleared and the application destroyed before the metrics are detached, so
  // nothing still alive measures text without them.
  void TearDown() override {
    RegionHelpHandler = nullptr;
    app_.reset();
    SetTextMetrics(nullptr);
  }
  // Shows the notice modally, runs action once its loop runs, and gives the modal result.
  int Show(std::function<void(TfrmRegion&)> action) {
    TfrmRegion dlg(nullptr);
    // The strings are loaded before the queued action can read or click anything on the dialog.
    dlg.LoadStrings();
    QTimer::singleShot(0, [&] { action(dlg); });
    return dlg.ShowModal();
  }
  FixedMetrics metrics_;
  std::unique_ptr<TApplication> app_;
};

TEST_F(Region, AnswersAndHelp) {
  EXPECT_EQ(Show([](TfrmRegion& d) { d.btnYes->Click(); }), mrYes);
  EXPECT_EQ(Show([](TfrmRegion& d) { d.btnNo->Click(); }), mrNo);
  // Closing the window without pressing a button yields mrCancel.
  EXPECT_EQ(Show([](TfrmRegion& d) { d.Close(); }), mrCancel);
  std::string topic;
  RegionHelpHandler = [&](const std::string& t) { topic = t; };
  // The help label only reports its topic and leaves the dialog open, so No still has to be
  // pressed to end it.
  EXPECT_EQ(Show([](TfrmRegion& d) {
              d.Label9Click(d.Label9);
              d.btnNo->Click();
            }),
            mrNo);
  EXPECT_EQ(topic, "::/TwinDisc/region.htm");
}

TEST_F(Region, NamedPartsAndValuesBesideTheirCaptions) {
  TfrmRegion en(nullptr);
  // Each of the four prefixes must exist for regions 1 to 6, and no seventh check box may exist.
  for (const char* prefix : {"chbDriveRgn", "chbDiscRgn", "lblDriveRgn", "lblDiscRgn"})
    for (int n = 1; n <= 6; ++n)
      EXPECT_NE(en.FindComponent(prefix + std::to_string(n)), nullptr) << prefix << n;
  EXPECT_EQ(en.FindComponent("chbDriveRgn7"), nullptr);
  // Each value label sits 6 pixels to the right of the end of its caption label.
  EXPECT_EQ(en.lblDriveRegion->Left(), en.lblDriveRgn->Left() + en.lblDriveRgn->Width() + 6);
  EXPECT_EQ(en.lblDiscRegion->Left(), en.lblDiscRgn->Left() + en.lblDiscRgn->Width() + 6);

  // A wider translated caption moves the value right by as much.
  dmCommon->siLangDispatcher1->SetTexts(koa::i18n::ParseSil(
      "[TfrmRegion German]\n@lblDriveRgn.Caption=Ihr Laufwerk ist eingestellt auf Region:\n"));
  dmCommon->siLangDispatcher1->SetActiveLanguage(3);
  TfrmRegion de(nullptr);
  // The German caption is longer, so with 7 pixels per character it is wider, and the value label
  // must shift by exactly the difference.
  EXPECT_GT(de.lblDriveRgn->Width(), en.lblDriveRgn->Width());
  EXPECT_EQ(de.lblDriveRegion->Left() - en.lblDriveRegion->Left(),
            de.lblDriveRgn->Width() - en.lblDriveRgn->Width());
}

TEST_F(Region, MasksAndTheFilledNotice) {
  // The rows expect the drive's regions to be the complement of its mask's low byte (0xFE gives
  // 0x01), except that 0x00 gives 0x3F. They expect the disc's regions to be the complement of
  // regionEnable's low byte (0xF5 gives 0x0A). Each caption names the highest of regions 1 to 6
  // that is set (0x0A gives "4") and is empty when none is.
  struct Row {
    std::uint8_t driveMask;
    std::int32_t regionEnable;
    bool match;
    std::uint8_t driveRegions, discRegions;
    const char* driveCaption;
    const char* discCaption;
  };
  const Row rows[] = {
      {0xFD, 0xFD, true, 0x02, 0x02, "2", "2"},   // both region 2
      {0xFE, 0xFD, false, 0x01, 0x02, "1", "2"},  // drive 1, disc 2 only
      {0xFF, 0xFD, true, 0xFF, 0x02, "6", "2"},   // no region set yet: every disc passes
      {0x00, 0xFD, true, 0x3F, 0x02, "6", "2"},   // the query failed: regions 1 to 6
      {0xFE, 0xF5, false, 0x01, 0x0A, "1", "4"},  // disc for regions 2 and 4
      {0xFE, 0xFF, false, 0x01, 0x00, "1", ""},   // a disc for no region never matches
      {0x00, 0x3F, false, 0x3F, 0xC0, "6", ""},   // regions 7 and 8 are not shown
      {0xFE, 0x1FE, true, 0x01, 0x01, "1", "1"},  // only the low byte counts
  };
  // A picture of each filled notice for review, kept under the build folder.
  const char* out = std::getenv("KOA_BUILD_DIR");
  // Pictures go under KOA_BUILD_DIR when it is set, otherwise under the working folder.
  const std::filesystem::path shots =
      std::filesystem::path(out ? out : ".") / "test-output" / "region-notice";
  std::filesystem::create_directories(shots);
  int shot = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(int(r.driveMask) * 1000 + r.regionEnable);
    TRegionMatch m = MatchRegions(r.driveMask, r.regionEnable);
    EXPECT_EQ(m.Match, r.match);
    EXPECT_EQ(m.DriveRegions, r.driveRegions);
    EXPECT_EQ(m.DiscRegions, r.discRegions);
    TfrmRegion notice(nullptr);
    FillRegionNotice(&notice, m.DriveRegions, m.DiscRegions);
    EXPECT_EQ(notice.lblDriveRegion->Caption(), r.driveCaption);
    EXPECT_EQ(notice.lblDiscRegion->Caption(), r.discCaption);
    for (int n = 1; n <= 6; ++n) {
      // Bit n-1 stands for region n, so the check box must be ticked and the label bold exactly
      // when that bit is set.
      bool drive = m.DriveRegions & (1u << (n - 1)), disc = m.DiscRegions & (1u << (n - 1));
      auto* dc = dynamic_cast<TCheckBox*>(notice.FindComponent("chbDriveRgn" + std::to_string(n)));
      auto* sc = dynamic_cast<TCheckBox*>(notice.FindComponent("chbDiscRgn" + std::to_string(n)));
      auto* dl = dynamic_cast<TLabel*>(notice.FindComponent("lblDriveRgn" + std::to_string(n)));
      auto* sl = dynamic_cast<TLabel*>(notice.FindComponent("lblDiscRgn" + std::to_string(n)));
      ASSERT_TRUE(dc && sc && dl && sl);
      EXPECT_EQ(dc->Checked(), drive) << n;
      EXPECT_EQ(sc->Checked(), disc) << n;
      EXPECT_EQ(dl->Font()->Style().Contains(fsBold), drive) << n;
      EXPECT_EQ(sl->Font()->Style().Contains(fsBold), disc) << n;
    }
    // Each filled notice is saved as notice1.png, notice2.png and so on, in row order; nothing
    // compares these pictures.
    notice.Widget()->grab().save(
        QString::fromStdString((shots / ("notice" + std::to_string(++shot) + ".png")).string()));
  }
}

}  // namespace
