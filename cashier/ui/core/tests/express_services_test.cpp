// Favourites over a real services.db: the editor's saves and shortcut moves,
// order of new and dragged buttons, what a click does; the logo resize.
#include "ui_core/express_services.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "express_fixture.h"
#include "foundation/sqlite_connection.h"
#include "key_fixture.h"
#include "page_sql/page_calls.h"
#include "ui_fixture.h"

namespace tp {
namespace {

// ---- Resize

TEST(ResizePngImage, ThreeByThreeToTwoByTwoKeepsExactChannels) {
  // Pixel i, channel c holds i*20 + c*3 + 1, so each byte names its source: the centre pixel 4
  // starts at 81.
  TPngImage img;
  img.Width = img.Height = 3;
  img.ColorType = TPngColorType::RGBA;
  for (int i = 0; i < 9; ++i)
    for (int c = 0; c < 4; ++c) img.Pixels.push_back(static_cast<std::uint8_t>(i * 20 + c * 3 + 1));
  ResizePngImage(img, 2, 2);
  EXPECT_EQ(img.Width, 2);
  EXPECT_EQ(img.Height, 2);
  // Target (x, y) samples source (x, y): positions x * 2 / 2 fall on whole pixels.
  EXPECT_EQ(img.Pixels, (std::vector<std::uint8_t>{1, 4, 7, 10, 21, 24, 27, 30, 61, 64, 67, 70, 81, 84, 87, 90}));
}

TEST(ResizePngImage, WeightsAndRoundingBetweenPixels) {
  // 2x1 RGB black to white, 4 wide: positions 0, 1/4, 2/4, 3/4.
  TPngImage img{2, 1, 8, TPngColorType::RGB, {0, 0, 0, 255, 255, 255}};
  ResizePngImage(img, 4, 1);
  // 63.75 -> 64, 127.5 -> 128, 191.25 -> 191.
  EXPECT_EQ(img.Pixels, (std::vector<std::uint8_t>{0, 0, 0, 64, 64, 64, 128, 128, 128, 191, 191, 191}));
  // 2x2 with one bright corner, sampled at (1/3, 1/3): 90 * 4/9 = 40.
  TPngImage sq{2, 2, 8, TPngColorType::RGB, {0, 0, 0, 0, 0, 0, 0, 0, 0, 90, 90, 90}};
  ResizePngImage(sq, 3, 3);
  EXPECT_EQ(sq.Pixels[(1 * 3 + 1) * 3], 10);  // (1/3)*(1/3)*90
  EXPECT_EQ(sq.Pixels[(2 * 3 + 2) * 3], 40);  // (2/3)*(2/3)*90
}

// Only 8-bit RGB and RGBA are resized; a 16-bit RGBA is refused with the same message as the other
// colour types.
TEST(ResizePngImage, OtherKindsAreRefused) {
  for (auto [type, depth] : std::vector<std::pair<TPngColorType, int>>{{TPngColorType::Gray, 8},
                                                                        {TPngColorType::Palette, 8},
                                                                        {TPngColorType::GrayAlpha, 8},
                                                                        {TPngColorType::RGBA, 16}}) {
    TPngImage img{1, 1, depth, type, std::vector<std::uint8_t>(8, 0)};
    try {
      ResizePngImage(img, 40, 40);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Only COLOR_RGBALPHA and COLOR_RGB formats are supported");
    }
  }
  // A 2x2 RGB image needs 12 bytes; 11 is one short and throws.
  TPngImage short_buffer{2, 2, 8, TPngColorType::RGB, std::vector<std::uint8_t>(11, 0)};
  EXPECT_THROW(ResizePngImage(short_buffer, 4, 4), std::runtime_error);
}

// The source lies against an inaccessible page on either side, so any read
// past its edges ends the test with a fault.
class GuardedPixels {
 public:
  // Maps three pages and makes the first and the last inaccessible, leaving the middle page for
  // the pixels.
  GuardedPixels() {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    base_ = static_cast<std::uint8_t*>(
        ::mmap(nullptr, page_ * 3, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    ::mprotect(base_, page_, PROT_NONE);
    ::mprotect(base_ + 2 * page_, page_, PROT_NONE);
  }
  ~GuardedPixels() { ::munmap(base_, page_ * 3); }
  // The bytes copied right after the lower guard page or right before the upper one.
  const std::uint8_t* Place(const std::vector<std::uint8_t>& bytes, bool at_end) {
    // At the end, the last byte sits just below the upper guard page; the bytes must fit in one
    // page.
    std::uint8_t* p = at_end ? base_ + 2 * page_ - bytes.size() : base_ + page_;
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
  }

 private:
  size_t page_ = 0;
  std::uint8_t* base_ = nullptr;
};

// Single pixels, a one-pixel column, a one-pixel row and a 2x2 square, each enlarged to 40x40 from
// both edges of the middle page.
TEST(ResizePngImage, NarrowSourcesReadNothingPastTheEdge) {
  GuardedPixels guard;
  struct Case {
    int sw, sh, channels;
  } cases[] = {{1, 1, 4}, {1, 1, 3}, {1, 3, 4}, {3, 1, 3}, {2, 2, 4}};
  for (const Case& c : cases)
    for (bool at_end : {false, true}) {
      std::vector<std::uint8_t> src(static_cast<size_t>(c.sw * c.sh * c.channels));
      // Every pixel gets the same bytes, 200 minus the channel index, e.g. 200, 199, 198, 197 for
      // RGBA.
      for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(200 - i % c.channels);
      const std::uint8_t* p = guard.Place(src, at_end);
      // ResizeBilinear reads from the raw pointer, so any read outside the source falls on a guard
      // page.
      const std::vector<std::uint8_t> out = ResizeBilinear(p, c.sw, c.sh, c.channels, 40, 40);
      ASSERT_EQ(out.size(), static_cast<size_t>(40 * 40 * c.channels));
      // Every source pixel is alike, so every target pixel equals it.
      for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], 200 - i % static_cast<size_t>(c.channels)) << c.sw << "x" << c.sh << " at " << i;
    }
}

// ---- Favourites

class ExpressServicesTest : public ::testing::Test {
 protected:
  // Six services: 4 is disabled, the three image values are a name, NULL and an empty string, and
  // 300000 and 200001 serve the click cases.
  void SetUp() override {
    test::SeedServices(
        "(1, 'Свет', 'Энергосбыт', '408', 1, 'svet.png'), (2, 'Газ', 'Газпром', '408', 1, NULL),"
        " (3, 'Вода', 'Водоканал', '408', 1, ''), (4, 'Старый', 'Закрыт', '408', 0, NULL),"
        " (300000, 'Большой', 'Вне диапазона', '408', 1, NULL), (200001, 'Связь', 'Категория', '408', 1, NULL)");
  }
  void TearDown() override { TAsyncUpdateSQL::JoinAll(); }
  static std::string File() { return test::ServicesFile(); }
  static void Exec(const std::string& sql) { test::ExecServices(sql); }
  static std::map<std::int64_t, std::string> Rows() { return test::ExpressRows(); }
  // Opens the editor for `id`, picks `key` (a list text) and saves.
  bool Save(std::int64_t id, const std::string& caption, const std::string& key) {
    TExpressServiceEditor ed(File());
    ed.FServiceID = id;
    if (!ed.FormShow()) return false;
    const int index = ed.ShortCutChange(ExpressShortCutIndex(key));
    const bool ok = ed.Ok(caption, index);
    ed.FormHide();
    return ok;
  }

  test::Installation inst_{{}, false};
  // Records message boxes and supplies the answers a test queues.
  test::RecordingUI ui_;
};

TEST_F(ExpressServicesTest, OwnCaptionWithShortcutAndNewOnesGoLast) {
  ASSERT_TRUE(Save(2, "", ""));  // first favourite: order 0
  // Leading and trailing blanks of the caption are dropped, as the stored "Свет" shows.
  ASSERT_TRUE(Save(1, "  Свет ", "F2"));
  ASSERT_TRUE(Save(4, "", "Ctrl+Z"));
  // Each new favourite takes the next order, a disabled one included: 2 got 0, 1 got 1, 4 got 2.
  EXPECT_EQ(Rows(), (std::map<std::int64_t, std::string>{{1, "1|Свет|F2"}, {2, "0||"}, {4, "2||Ctrl+Z"}}));
  std::vector<TExpressService> list;
  ASSERT_TRUE(LoadExpressServices(File(), &list));
  ASSERT_EQ(list.size(), 3u);
  // The list follows the stored order; a service without its own caption shows its name.
  EXPECT_EQ(list[0].Caption(), "Газ");
  EXPECT_EQ(list[1].Caption(), "Свет (F2)");
  // The hint is the caption, the full name and the shortcut, one per line.
  EXPECT_EQ(list[1].Hint(), "Свет\r\nЭнергосбыт\r\nГорячая клавиша: F2");
  // The logo is looked up under images/logo of the given site folder.
  EXPECT_EQ(list[1].LogoPath("/site/"), "/site/images/logo/svet.png");
  EXPECT_FALSE(list[2].Enable);
  EXPECT_TRUE(ui_.boxes.empty());

  // Editing keeps the position; the editor shows what is stored.
  TExpressServiceEditor ed(File());
  ed.FServiceID = 1;
  ASSERT_TRUE(ed.FormShow());
  EXPECT_FALSE(ed.FNew);
  EXPECT_EQ(ed.AltName, "Свет");
  EXPECT_EQ(ed.FcbItemIndex, ExpressShortCutIndex("F2"));
  EXPECT_EQ(ed.ServiceLabel, "Свет (Энергосбыт)");
  // Changing caption and shortcut keeps order 1.
  ASSERT_TRUE(ed.Ok("Электричество", ExpressShortCutIndex("F3")));
  EXPECT_EQ(Rows()[1], "1|Электричество|F3");
  // A service not yet a favourite starts at "Не назначено" with the same editor.
  ed.FormHide();
  ed.FServiceID = 3;
  ASSERT_TRUE(ed.FormShow());
  EXPECT_TRUE(ed.FNew);
  // Index 0 is the "Не назначено" entry.
  EXPECT_EQ(ed.FcbItemIndex, 0);
  EXPECT_EQ(ed.AltName, "");
}

TEST_F(ExpressServicesTest, TakingAnothersShortcutAsksAndMovesItInOneTransaction) {
  ASSERT_TRUE(Save(1, "", "F2"));
  ASSERT_TRUE(Save(2, "", "F5"));
  TExpressServiceEditor ed(File());
  ed.FServiceID = 2;
  ASSERT_TRUE(ed.FormShow());
  ASSERT_EQ(ed.FcbItemIndex, ExpressShortCutIndex("F5"));

  ui_.answers = {kIdNo};  // No: back to F5
  // Declining returns the previous index, F5, and marks no service to lose its shortcut.
  EXPECT_EQ(ed.ShortCutChange(ExpressShortCutIndex("F2")), ExpressShortCutIndex("F5"));
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text,
            "Сочетание клавиш [F2] уже используется для сервиса:\r\nСвет (Энергосбыт)\r\n\r\n"
            "Применить это сочетание для данного сервиса?");
  EXPECT_EQ(ui_.boxes[0].caption, "Выбор горячих клавиш");
  EXPECT_EQ(ui_.boxes[0].kind, kMbYesNo | kMbIconQuestion);
  EXPECT_FALSE(ed.FServiceForReplaceShortCut);

  ui_.answers = {kIdYes};
  // The shortcut text is matched without regard to case.
  const int f2 = ed.ShortCutChange(ExpressShortCutIndex("f2"));
  EXPECT_EQ(f2, ExpressShortCutIndex("F2"));
  ASSERT_TRUE(ed.FServiceForReplaceShortCut);

  // A failing save leaves both rows as they were and keeps the dialog.
  Exec("CREATE TRIGGER [refuse] BEFORE UPDATE OF [alt_name] ON [express_services] BEGIN SELECT RAISE(ABORT, "
       "'refused'); END");
  // The trigger refuses the update, so Ok fails and service 1 keeps F2: the shortcut moves only
  // with the save.
  EXPECT_FALSE(ed.Ok("", f2));
  EXPECT_FALSE(ed.FUpdateSuccess);
  EXPECT_EQ(Rows(), (std::map<std::int64_t, std::string>{{1, "0||F2"}, {2, "1||F5"}}));
  EXPECT_EQ(ui_.boxes.back().text, "Не удалось сохранить настройки.\r\nОбратитесь в службу поддержки");
  EXPECT_EQ(ui_.boxes.back().caption, "Настройки избранного");

  Exec("DROP TRIGGER [refuse]");
  // Now service 1 loses F2 and service 2 takes it.
  EXPECT_TRUE(ed.Ok("", f2));
  EXPECT_TRUE(ed.FUpdateSuccess);
  EXPECT_EQ(Rows(), (std::map<std::int64_t, std::string>{{1, "0||"}, {2, "1||F2"}}));
}

TEST_F(ExpressServicesTest, DraggingTheThirdToTheTopStoresTheNewSequence) {
  for (std::int64_t id : {1, 2, 3}) ASSERT_TRUE(Save(id, "", ""));
  // The list is the new sequence of ids: 3 gets order 0, 1 gets 1, 2 gets 2.
  ASSERT_TRUE(ReorderExpressServices({3, 1, 2}));
  TAsyncUpdateSQL::JoinAll();
  EXPECT_EQ(Rows(), (std::map<std::int64_t, std::string>{{1, "1||"}, {2, "2||"}, {3, "0||"}}));
  std::vector<TExpressService> list;
  ASSERT_TRUE(LoadExpressServices(File(), &list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, 3);
  // An empty sequence is refused.
  EXPECT_FALSE(ReorderExpressServices({}));

  EXPECT_EQ(ExpressDeleteQuestion("Вода"),
            "Вы действительно желаете удалить сервис\r\nВода\r\nиз списка быстрого доступа?");
  EXPECT_TRUE(DeleteExpressService(1));
  EXPECT_EQ(Rows().count(1), 0u);
}

// The favourites' own writes are the program's: a page's budget does not
// reach them, and the new order is stored when the call returns.
TEST_F(ExpressServicesTest, ReorderAndDeleteAreTheProgramsOwnWrites) {
  for (std::int64_t id : {1, 2, 3}) ASSERT_TRUE(Save(id, "", ""));
  // With the page budget at zero the writes below still go through; Restore puts kPageTimeBudgetMs
  // back even when an assertion ends the test early.
  SetPageTimeBudget(0);
  struct Restore {
    ~Restore() { SetPageTimeBudget(kPageTimeBudgetMs); }
  } restore;
  ASSERT_TRUE(ReorderExpressServices({2, 3, 1}));
  // No join here: the order {2, 3, 1} is in the rows right after the call, 2 at 0, 3 at 1, 1 at 2.
  EXPECT_EQ(Rows(), (std::map<std::int64_t, std::string>{{1, "2||"}, {2, "0||"}, {3, "1||"}}));
  EXPECT_TRUE(DeleteExpressService(3));
  EXPECT_EQ(Rows().count(3), 0u);
}

TEST_F(ExpressServicesTest, WhatAClickDoes) {
  struct Case {
    bool enabled;
    std::int64_t id;
    TExpressExecute expected;
  } cases[] = {{true, 1, TExpressExecute::OpenPayment},    {true, 99999, TExpressExecute::OpenPayment},
               {true, 300000, TExpressExecute::Nothing},   {true, 200001, TExpressExecute::Nothing},
               {true, 100005, TExpressExecute::Nothing},   {false, 4, TExpressExecute::NotAvailable},
               {false, 300000, TExpressExecute::NotAvailable}};
  for (const Case& c : cases) EXPECT_EQ(ExpressServiceExecute(c.enabled, c.id), c.expected) << c.id;
  // A category and a large id can be favourites all the same.
  ASSERT_TRUE(Save(300000, "", ""));
  ASSERT_TRUE(Save(200001, "", ""));
  std::vector<TExpressService> list;
  ASSERT_TRUE(LoadExpressServices(File(), &list));
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(ExpressServicesTest, CaptionsAndShortcutsAreStoredAsText) {
  const std::string evil = "a'); DROP TABLE services;--";
  // The caption is stored and read back character for character.
  ASSERT_TRUE(Save(1, evil, "Ctrl+0"));
  EXPECT_EQ(Rows()[1], "0|" + evil + "|Ctrl+0");
  std::vector<TExpressService> list;
  ASSERT_TRUE(LoadExpressServices(File(), &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Caption(), evil + " (Ctrl+0)");
  // A stored shortcut that is no list entry selects "Не назначено".
  Exec("UPDATE express_services SET short_cut = 'x'' OR 1=1' WHERE id = 1");
  TExpressServiceEditor ed(File());
  ed.FServiceID = 1;
  ASSERT_TRUE(ed.FormShow());
  EXPECT_EQ(ed.FcbItemIndex, 0);
}

TEST_F(ExpressServicesTest, UnreadableTableFailsTheEditorAndTheLoad) {
  // Without the table the editor shows a load error box and the load fails.
  Exec("DROP TABLE express_services");
  TExpressServiceEditor ed(File());
  ed.FServiceID = 1;
  EXPECT_FALSE(ed.FormShow());
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, "Не удалось загрузить настройки.\r\nОбратитесь в службу поддержки");
  EXPECT_EQ(ui_.boxes[0].kind, kMbOk | kMbIconError);
  // The list starts with one entry, so the empty result shows the load clears it on failure.
  std::vector<TExpressService> list{TExpressService{}};
  EXPECT_FALSE(LoadExpressServices(File(), &list));
  EXPECT_TRUE(list.empty());
}

TEST(ExpressShortCuts, ListAndLogoNames) {
  const auto& list = ExpressShortCuts();
  // 61 entries: the placeholder at 0, F1 to F12 at 1 to 12, Ctrl+F1 from 13, Ctrl+0 at 34 and
  // Ctrl+A to Ctrl+Z at 35 to 60.
  ASSERT_EQ(list.size(), 61u);
  EXPECT_EQ(list[0], "Не назначено");
  EXPECT_EQ(list[12], "F12");
  EXPECT_EQ(list[13], "Ctrl+F1");
  EXPECT_EQ(list[34], "Ctrl+0");
  EXPECT_EQ(list[60], "Ctrl+Z");
  EXPECT_EQ(ExpressShortCutIndex("ctrl+a"), 35);
  EXPECT_EQ(ExpressShortCutIndex("Не назначено"), 0);
  // Text not in the list, such as Alt+F4, maps to the placeholder.
  EXPECT_EQ(ExpressShortCutIndex("Alt+F4"), 0);
  for (const char* good : {"logo.png", "Демо.png", "a.b.png"}) EXPECT_TRUE(PlainLogoName(good)) << good;
  // A logo name must be a plain file name: empty, dot-only names, path separators, absolute paths
  // and a doubled dot are refused.
  for (const char* bad : {"", ".", "..", "../x.png", "a/b.png", "a\\b.png", "/etc/passwd", "x..png"})
    EXPECT_FALSE(PlainLogoName(bad)) << bad;
  TExpressService s;
  s.Img = "../../secret.png";
  // LogoPath yields an empty path for an image name that is not plain.
  EXPECT_EQ(s.LogoPath("/site/"), "");
}

}  // namespace
}  // namespace tp
