#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vcl/tests/test_env.h"

namespace koa::vcl {
namespace {

std::vector<std::string>* g_log = nullptr;

class Traced : public TComponent {
 public:
  Traced(TComponent* owner, const std::string& name) : TComponent(owner) { SetName(name); }
  ~Traced() override {
    if (g_log) g_log->push_back(Name());
  }
};

TEST(Components, OwnerDestroysInReverseOrderOfCreation) {
  std::vector<std::string> log;
  g_log = &log;
  auto* owner = new Traced(nullptr, "owner");
  auto* a = new Traced(owner, "a");
  new Traced(owner, "b");
  new Traced(a, "a1");
  new Traced(owner, "c");
  new Traced(a, "a2");
  delete owner;
  g_log = nullptr;
  // The owner's own destructor body runs first, then what it owns, last created first; a
  // component's children go before it does.
  EXPECT_EQ(log, (std::vector<std::string>{"owner", "c", "b", "a", "a2", "a1"}));
}

TEST(Components, FoundByNameWithoutRegardToCase) {
  TComponent owner(nullptr);
  auto* x = new Traced(&owner, "btnStart");
  EXPECT_EQ(owner.FindComponent("BTNSTART"), x);
  EXPECT_EQ(owner.FindComponent("missing"), nullptr);
  EXPECT_EQ(owner.FindComponent(""), nullptr);
  EXPECT_THROW(new Traced(&owner, "BtnStart"), EComponentError);
  EXPECT_EQ(owner.ComponentCount(), 1);  // the clash left nothing behind
  delete x;
  EXPECT_EQ(owner.ComponentCount(), 0);
  EXPECT_EQ(owner.FindComponent("btnStart"), nullptr);
}

class Watcher : public TComponent {
 public:
  using TComponent::TComponent;
  std::vector<std::pair<TComponent*, TOperation>> seen;

 protected:
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    seen.emplace_back(c, op);
  }
};

TEST(Components, SiblingsAndFreeNotificationsHearOfEachOther) {
  TComponent form(nullptr);
  auto* w = new Watcher(&form);
  auto* other = new TComponent(&form);
  ASSERT_EQ(w->seen.size(), 1u);
  EXPECT_EQ(w->seen[0], std::make_pair(other, opInsert));
  // A component elsewhere that asked to be told.
  auto* far = new TComponent(nullptr);
  w->FreeNotification(far);
  delete far;
  EXPECT_EQ(w->seen.back(), std::make_pair(far, opRemove));
  delete other;
  EXPECT_EQ(w->seen.back(), std::make_pair(other, opRemove));
}

class ProbeForm;
ProbeForm** g_reference = nullptr;
bool g_reference_set_in_constructor = false;

class ProbeForm : public TForm {
 public:
  explicit ProbeForm(TComponent* owner) : TForm(owner) {
    g_reference_set_in_constructor = g_reference && *g_reference == this;
  }
};

class ThrowingForm : public TForm {
 public:
  explicit ThrowingForm(TComponent* owner) : TForm(owner) { throw std::runtime_error("x"); }
};

TEST(Components, CreateFormSetsTheReferenceFirstAndTheFirstFormIsMain) {
  ProbeForm* ref = nullptr;
  // The application's main form is whichever form it created first; this test program creates
  // its forms directly, so the first CreateForm here is the first.
  ASSERT_EQ(Application->MainForm(), nullptr);
  g_reference = &ref;
  Application->CreateForm(ref);
  EXPECT_TRUE(g_reference_set_in_constructor);
  ProbeForm* second = nullptr;
  g_reference = &second;
  Application->CreateForm(second);
  EXPECT_TRUE(g_reference_set_in_constructor);
  g_reference = nullptr;
  EXPECT_EQ(Application->MainForm(), ref);
  ThrowingForm* bad = nullptr;
  const int before = Application->ComponentCount();
  EXPECT_THROW(Application->CreateForm(bad), std::runtime_error);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(Application->ComponentCount(), before);
  delete second;
  // The main form stays; it is the main form of every later test of this program.
}

TEST(Strings, TextCommaTextAndValues) {
  TStringList l;
  l.SetText("a\r\nb c\n\nd");
  ASSERT_EQ(l.Count(), 4);
  EXPECT_EQ(l[1], "b c");
  EXPECT_EQ(l[2], "");
  EXPECT_EQ(l.CommaText(), "a,\"b c\",\"\",d");
  TStringList m;
  m.SetCommaText(l.CommaText());
  EXPECT_EQ(m.Text(), l.Text());
  m.SetValues("Key", "v1");
  EXPECT_EQ(m.Values("KEY"), "v1");
  EXPECT_THROW(m.Strings(99), EListError);
  TStringList s;
  s.SetSorted(true);
  s.Add("b");
  s.Add("A");
  s.Add("c");
  EXPECT_EQ(s.CommaText(), "A,b,c");
}

}  // namespace
}  // namespace koa::vcl
