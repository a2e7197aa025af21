// Base classes of the UI class library: objects, sets, geometry, components with ownership, string
// lists. Everything that a window, a data module or a non-visual component is built from.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace koa::vcl {

class TObject {
 public:
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// A set of a small enumeration (up to 32 members), as the library's set properties use them.
template <class E>
class Set {
 public:
  constexpr Set() = default;
  constexpr Set(std::initializer_list<E> items) {
    for (E e : items) bits_ |= Bit(e);
  }
  constexpr bool Contains(E e) const { return (bits_ & Bit(e)) != 0; }
  constexpr Set& Include(E e) {
    bits_ |= Bit(e);
    return *this;
  }
  constexpr Set& Exclude(E e) {
    bits_ &= ~Bit(e);
    return *this;
  }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr std::uint32_t Bits() const { return bits_; }
  static constexpr Set FromBits(std::uint32_t b) {
    Set s;
    s.bits_ = b;
    return s;
  }
  friend constexpr bool operator==(Set a, Set b) { return a.bits_ == b.bits_; }
  friend constexpr Set operator+(Set a, Set b) { return FromBits(a.bits_ | b.bits_); }
  friend constexpr Set operator-(Set a, Set b) { return FromBits(a.bits_ & ~b.bits_); }
  friend constexpr Set operator*(Set a, Set b) { return FromBits(a.bits_ & b.bits_); }

 private:
  static constexpr std::uint32_t Bit(E e) { return 1u << static_cast<unsigned>(e); }
  std::uint32_t bits_ = 0;
};

struct TPoint {
  int X = 0;
  int Y = 0;
  friend bool operator==(const TPoint&, const TPoint&) = default;
};

struct TSize {
  int cx = 0;
  int cy = 0;
  friend bool operator==(const TSize&, const TSize&) = default;
};

struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool Contains(TPoint p) const { return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom; }
  friend bool operator==(const TRect&, const TRect&) = default;
};

inline TRect Rect(int l, int t, int r, int b) {
  return TRect{l, t, r, b};
}
inline TRect Bounds(int l, int t, int w, int h) {
  return TRect{l, t, l + w, t + h};
}
inline TPoint Point(int x, int y) {
  return TPoint{x, y};
}

// Raised for misuse of components (duplicate names, bad indices).
class EComponentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EListError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

enum TOperation { opInsert, opRemove };
enum TComponentStateItem { csLoading, csReading, csWriting, csDestroying, csDesigning };
using TComponentState = Set<TComponentStateItem>;

// A component: owned by another component (or none), destroyed by its owner, found by name.
// An owner destroys what it owns in the reverse order of creation. A component that goes away
// tells its owner and everyone that asked for a free notification (Notification with opRemove).
class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  // Names are unique (without regard to case) among the components of one owner; a clash throws
  // EComponentError. An empty name is always allowed.
  virtual void SetName(const std::string& name);

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const;
  int ComponentIndex() const;
  // The owned component with this name (case-insensitive), or null.
  TComponent* FindComponent(const std::string& name) const;
  void InsertComponent(TComponent* c);
  void RemoveComponent(TComponent* c);
  // Destroys every owned component, last created first.
  void DestroyComponents();

  // Ask to be told (Notification opRemove) when c goes away.
  void FreeNotification(TComponent* c);
  void RemoveFreeNotification(TComponent* c);

  TComponentState ComponentState() const { return state_; }
  bool Destroying() const { return state_.Contains(csDestroying); }

  std::intptr_t Tag = 0;

 protected:
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  // Marks the component as being destroyed and destroys what it owns; most-derived destructors that
  // tear down resources the owned components use call it first.
  void BeginDestruction();
  TComponentState state_;

 private:
  void NotifyAll(TComponent* c, TOperation op);
  TComponent* owner_ = nullptr;
  std::string name_;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> free_notifies_;
};

// Case-insensitive (ASCII) comparison of names, as component and ini names are compared.
bool SameText(const std::string& a, const std::string& b);
std::string LowerCase(const std::string& s);
std::string UpperCase(const std::string& s);

// An ordered list of strings, each with an optional object pointer.
class TStrings : public TObject {
 public:
  TStrings() = default;
  TStrings(const TStrings&) = delete;
  TStrings& operator=(const TStrings&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& Strings(int index) const;
  void SetStrings(int index, const std::string& s);
  const std::string& operator[](int index) const { return Strings(index); }
  TObject* Objects(int index) const;
  void SetObjects(int index, TObject* o);

  int Add(const std::string& s) { return AddObject(s, nullptr); }
  virtual int AddObject(const std::string& s, TObject* o);
  virtual void Insert(int index, const std::string& s);
  virtual void Delete(int index);
  virtual void Clear();
  void Assign(const TStrings& other);
  void AddStrings(const TStrings& other);
  // Index of the first string equal to s (case-insensitive), or -1.
  int IndexOf(const std::string& s) const;
  int IndexOfObject(const TObject* o) const;
  void Exchange(int a, int b);
  void Move(int from, int to);

  // Lines joined by "\n"; setting splits at "\n" (a "\r" before it is dropped).
  std::string Text() const;
  void SetText(const std::string& text);
  // "name=value" access.
  std::string Names(int index) const;
  std::string Values(const std::string& name) const;
  void SetValues(const std::string& name, const std::string& value);
  int IndexOfName(const std::string& name) const;
  std::string CommaText() const;
  void SetCommaText(const std::string& text);

  void BeginUpdate();
  void EndUpdate();
  bool Updating() const { return update_count_ > 0; }

  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

 protected:
  virtual void Changed();
  virtual void Changing();
  struct Item {
    std::string s;
    TObject* o = nullptr;
  };
  std::vector<Item> items_;
  int update_count_ = 0;
  void CheckIndex(int index) const;
};

class TStringList : public TStrings {
 public:
  bool Sorted() const { return sorted_; }
  void SetSorted(bool v);
  bool CaseSensitive = false;
  void Sort();
  int AddObject(const std::string& s, TObject* o) override;
  // Binary search in a sorted list; returns whether found and sets index to the place.
  bool Find(const std::string& s, int& index) const;

 private:
  int Compare(const std::string& a, const std::string& b) const;
  bool sorted_ = false;
};

}  // namespace koa::vcl
