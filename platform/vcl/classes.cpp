/*
 * Implements the base pieces of the class library: ASCII case helpers, component ownership, and
 * string lists. Each component keeps the components it owns in creation order. Free-notification
 * links are stored on both sides, so either partner can drop the other when one goes away. A
 * destructor first destroys what the component owns, then tells its partners, then leaves its
 * owner. TStrings mutators wrap each change in Changing/Changed, and BeginUpdate/EndUpdate merge a
 * batch into a single pair of events.
 */
#include "platform/vcl/classes.h"

#include <algorithm>
#include <cctype>

namespace koa::vcl {

namespace {
char Lower(char c) {
  // The cast to unsigned char matters because std::tolower on a negative char value (bytes above
  // 127 where char is signed) is undefined.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
}  // namespace

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string LowerCase(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = Lower(c);
  return r;
}

std::string UpperCase(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// ---- TComponent ----

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // csDestroying is set before the owned components are destroyed. Their removals then reach
  // Notification, which stops forwarding them to the other owned components.
  BeginDestruction();
  // Everyone who asked is told, then the owner forgets us.
  auto notifies = free_notifies_;
  free_notifies_.clear();
  for (TComponent* c : notifies) {
    // The partner's link back to this component is erased before it is notified, so the partner
    // keeps no pointer to a component that is being destroyed.
    auto& back = c->free_notifies_;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
    c->Notification(this, opRemove);
  }
  // The owner is left last. Its RemoveComponent erases this component and notifies the owner's
  // remaining components.
  if (owner_) owner_->RemoveComponent(this);
}

void TComponent::BeginDestruction() {
  state_.Include(csDestroying);
  DestroyComponents();
}

void TComponent::DestroyComponents() {
  // Taking from the back destroys the components last-created first.
  while (!components_.empty()) {
    TComponent* c = components_.back();
    delete c;  // its destructor removes it from components_
    // If the destructor did not take the component off the list, it is popped here so the loop
    // still ends.
    if (!components_.empty() && components_.back() == c) components_.pop_back();
  }
}

void TComponent::SetName(const std::string& name) {
  if (name == name_) return;
  // Empty names and components without an owner skip the uniqueness check.
  if (!name.empty() && owner_) {
    TComponent* other = owner_->FindComponent(name);
    // other may be this component itself when only the case changes ("Edit1" to "EDIT1"). That
    // rename is allowed.
    if (other && other != this) throw EComponentError("A component named " + name + " already exists");
  }
  name_ = name;
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) throw EListError("List index out of bounds");
  return components_[static_cast<std::size_t>(index)];
}

int TComponent::ComponentIndex() const {
  if (!owner_) return -1;
  auto& v = owner_->components_;
  auto it = std::find(v.begin(), v.end(), this);
  return it == v.end() ? -1 : static_cast<int>(it - v.begin());
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : components_)
    if (SameText(c->name_, name)) return c;
  return nullptr;
}

void TComponent::InsertComponent(TComponent* c) {
  // A null component, or one already owned here, is ignored.
  if (!c || c->owner_ == this) return;
  if (!c->name_.empty() && FindComponent(c->name_))
    throw EComponentError("A component named " + c->name_ + " already exists");
  // A component moves from its previous owner, which removes it there and sends that owner its
  // opRemove.
  if (c->owner_) c->owner_->RemoveComponent(c);
  components_.push_back(c);
  c->owner_ = this;
  // NotifyAll only calls this owner's Notification, which passes the insertion on to each owned
  // component.
  NotifyAll(c, opInsert);
}

void TComponent::RemoveComponent(TComponent* c) {
  auto it = std::find(components_.begin(), components_.end(), c);
  if (it == components_.end()) return;
  components_.erase(it);
  c->owner_ = nullptr;
  NotifyAll(c, opRemove);
}

void TComponent::NotifyAll(TComponent* c, TOperation op) {
  Notification(c, op);
}

void TComponent::FreeNotification(TComponent* c) {
  // The link is written into both lists, so either side can remove it later.
  if (!c || c == this) return;
  // The duplicate check looks only at this side and relies on both lists being changed together.
  if (std::find(free_notifies_.begin(), free_notifies_.end(), c) == free_notifies_.end()) {
    free_notifies_.push_back(c);
    c->free_notifies_.push_back(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* c) {
  free_notifies_.erase(std::remove(free_notifies_.begin(), free_notifies_.end(), c), free_notifies_.end());
  if (c)
    c->free_notifies_.erase(std::remove(c->free_notifies_.begin(), c->free_notifies_.end(), this),
                            c->free_notifies_.end());
}

// The owner passes every insertion and removal on to what it owns, so the components of one form
// hear of each other.
void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  // A removal always drops the free-notification link, even while this component is being
  // destroyed, so no list keeps the departed component.
  if (Operation == opRemove && AComponent) RemoveFreeNotification(AComponent);
  // A component that is being destroyed does not pass notifications on to what it owns.
  if (Destroying()) return;
  // A handler may destroy or move siblings, so the loop runs over a copy. The find then skips any
  // component that has left the list in the meantime.
  auto copy = components_;
  for (TComponent* s : copy)
    if (s != AComponent && std::find(components_.begin(), components_.end(), s) != components_.end())
      s->Notification(AComponent, Operation);
}

// ---- TStrings ----

void TStrings::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TStrings::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].s;
}

void TStrings::SetStrings(int index, const std::string& s) {
  CheckIndex(index);
  Changing();
  items_[static_cast<std::size_t>(index)].s = s;
  Changed();
}

TObject* TStrings::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].o;
}

void TStrings::SetObjects(int index, TObject* o) {
  CheckIndex(index);
  // Changing the attached object fires no change events.
  items_[static_cast<std::size_t>(index)].o = o;
}

int TStrings::AddObject(const std::string& s, TObject* o) {
  Changing();
  items_.push_back({s, o});
  Changed();
  return Count() - 1;
}

void TStrings::Insert(int index, const std::string& s) {
  // Unlike the other index checks, index == Count is accepted here and appends.
  if (index < 0 || index > Count()) throw EListError("List index out of bounds");
  Changing();
  items_.insert(items_.begin() + index, Item{s, nullptr});
  Changed();
}

void TStrings::Delete(int index) {
  CheckIndex(index);
  Changing();
  items_.erase(items_.begin() + index);
  Changed();
}

void TStrings::Clear() {
  // Clearing an empty list fires no events.
  if (items_.empty()) return;
  Changing();
  items_.clear();
  Changed();
}

void TStrings::Assign(const TStrings& other) {
  if (&other == this) return;
  // BeginUpdate/EndUpdate make the Clear and every Add fire a single Changing/Changed pair.
  BeginUpdate();
  Clear();
  AddStrings(other);
  EndUpdate();
}

void TStrings::AddStrings(const TStrings& other) {
  BeginUpdate();
  // Items are copied first because other may be this same list. Iterating a vector that grows
  // would break, while with the copy a 2-item list simply becomes 4 items.
  auto copy = other.items_;
  for (auto& it : copy) AddObject(it.s, it.o);
  EndUpdate();
}

int TStrings::IndexOf(const std::string& s) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(items_[static_cast<std::size_t>(i)].s, s)) return i;
  return -1;
}

int TStrings::IndexOfObject(const TObject* o) const {
  for (int i = 0; i < Count(); ++i)
    if (items_[static_cast<std::size_t>(i)].o == o) return i;
  return -1;
}

void TStrings::Exchange(int a, int b) {
  CheckIndex(a);
  CheckIndex(b);
  Changing();
  std::swap(items_[static_cast<std::size_t>(a)], items_[static_cast<std::size_t>(b)]);
  Changed();
}

void TStrings::Move(int from, int to) {
  CheckIndex(from);
  CheckIndex(to);
  if (from == to) return;
  Changing();
  // The item is erased first and then inserted at to. For example, [a,b,c] with Move(0,2) gives
  // [b,c,a].
  Item it = items_[static_cast<std::size_t>(from)];
  items_.erase(items_.begin() + from);
  items_.insert(items_.begin() + to, it);
  Changed();
}

std::string TStrings::Text() const {
  std::string r;
  for (auto& it : items_) {
    r += it.s;
    // Every line, including the last, ends in "\n", so one item "x" gives "x\n" and an empty list
    // gives "".
    r += '\n';
  }
  return r;
}

void TStrings::SetText(const std::string& text) {
  BeginUpdate();
  Clear();
  std::size_t start = 0;
  // A final "\n" adds no empty last line: "a\nb\n" gives a, b. A blank line in the middle stays:
  // "a\n\nb" gives a, "", b.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Add(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  EndUpdate();
}

std::string TStrings::Names(int index) const {
  const std::string& s = Strings(index);
  auto eq = s.find('=');
  // A string without '=' has an empty name.
  return eq == std::string::npos ? std::string() : s.substr(0, eq);
}

int TStrings::IndexOfName(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = items_[static_cast<std::size_t>(i)].s;
    auto eq = s.find('=');
    if (eq != std::string::npos && SameText(s.substr(0, eq), name)) return i;
  }
  return -1;
}

std::string TStrings::Values(const std::string& name) const {
  int i = IndexOfName(name);
  if (i < 0) return {};
  const std::string& s = items_[static_cast<std::size_t>(i)].s;
  // The value is everything after the first '='. For example, "a=b=c" gives "b=c".
  return s.substr(s.find('=') + 1);
}

void TStrings::SetValues(const std::string& name, const std::string& value) {
  int i = IndexOfName(name);
  // Setting an empty value removes the name's entry, and does nothing if there is none.
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  if (i < 0)
    Add(name + "=" + value);
  else
    SetStrings(i, name + "=" + value);
}

std::string TStrings::CommaText() const {
  std::string r;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i) r += ',';
    const std::string& s = items_[i].s;
    // Empty strings and strings that contain a space, a comma or a quote are quoted, with inner
    // quotes doubled. For example, say hi becomes "say hi" and a"b becomes "a""b".
    bool quote = s.empty() || s.find_first_of(" ,\"") != std::string::npos;
    if (!quote) {
      r += s;
      continue;
    }
    r += '"';
    for (char c : s) {
      if (c == '"') r += '"';
      r += c;
    }
    r += '"';
  }
  return r;
}

void TStrings::SetCommaText(const std::string& text) {
  BeginUpdate();
  Clear();
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && (text[i] == ' ' || text[i] == ',')) ++i;
    if (i >= n) break;
    std::string item;
    if (text[i] == '"') {
      ++i;
      while (i < n) {
        if (text[i] == '"') {
          // A doubled quote inside a quoted item stands for one quote character. Any other quote
          // closes the item.
          if (i + 1 < n && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
    } else {
      while (i < n && text[i] != ',' && text[i] != ' ') item += text[i++];
    }
    Add(item);
  }
  EndUpdate();
}

void TStrings::BeginUpdate() {
  // Only the outermost BeginUpdate fires Changing. Nested calls only raise the count.
  if (update_count_++ == 0) Changing();
}

void TStrings::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored. The last one fires Changed.
  if (update_count_ > 0 && --update_count_ == 0) Changed();
}

void TStrings::Changed() {
  if (update_count_ == 0 && OnChange) OnChange(this);
}

void TStrings::Changing() {
  if (update_count_ == 0 && OnChanging) OnChanging(this);
}

// ---- TStringList ----

int TStringList::Compare(const std::string& a, const std::string& b) const {
  if (CaseSensitive) return a.compare(b);
  return LowerCase(a).compare(LowerCase(b));
}

bool TStringList::Find(const std::string& s, int& index) const {
  // This is a lower-bound search: index ends at the first position not less than s, and so at the
  // first of several equal strings. For example, [a,c,e] with "d" gives index 2 and returns false.
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = Compare(items_[static_cast<std::size_t>(mid)].s, s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) found = true;
    }
  }
  index = lo;
  return found;
}

void TStringList::SetSorted(bool v) {
  if (v == sorted_) return;
  // The list is sorted before the flag is set, so a sorted list is always in order.
  if (v) Sort();
  sorted_ = v;
}

void TStringList::Sort() {
  Changing();
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const Item& a, const Item& b) { return Compare(a.s, b.s) < 0; });
  Changed();
}

int TStringList::AddObject(const std::string& s, TObject* o) {
  if (!sorted_) return TStrings::AddObject(s, o);
  int index = 0;
  // Duplicates are allowed. The new string goes at the lower bound, before any equal strings.
  Find(s, index);
  Changing();
  items_.insert(items_.begin() + index, Item{s, o});
  Changed();
  return index;
}

}  // namespace koa::vcl
