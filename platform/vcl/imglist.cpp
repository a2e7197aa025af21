/*
 * Keeps a list of pictures, each converted to ARGB32 and scaled to one shared width and height,
 * with an optional name. Every adding path runs its source through Fit. It may then clear pixels
 * to fully transparent zero using a mask bitmap or a key colour, appends an owned QImage and fires
 * OnChange through Changed. Changing the size drops every picture, because stored images are
 * fitted only to the size in force when they were added. Bad indexes either throw EListError
 * (NameOf, Delete, Replace) or give false, null or nothing (GetBitmap, Image, Draw).
 */
#include "platform/vcl/imglist.h"

#include <QImage>
#include <QImageReader>
#include <QPainter>

namespace koa::vcl {

TImageList::TImageList(TComponent* AOwner) : TComponent(AOwner) {}
TImageList::~TImageList() = default;

void TImageList::SetWidth(int w) {
  SetSize(w, height_);
}
void TImageList::SetHeight(int h) {
  SetSize(width_, h);
}
void TImageList::SetSize(int w, int h) {
  // Values below 1 become 1. The early return compares the unclamped request, so SetSize(0, 16) on
  // a 1x16 list still clears it even though the size stays 1x16.
  if (w == width_ && h == height_) return;
  width_ = std::max(1, w);
  height_ = std::max(1, h);
  // Stored images were fitted to the old size, so they are dropped rather than rescaled. Changed
  // fires even when the list was already empty.
  images_.clear();
  Changed();
}

void TImageList::Changed() {
  if (OnChange) OnChange(this);
}

void TImageList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) throw EListError("Image index out of bounds");
}

namespace {
// Converts to ARGB32 so callers can treat each scan line as QRgb words, then scales to exactly w
// by h, ignoring aspect ratio: a 32x16 source in a 16x16 list is squeezed horizontally.
QImage Fit(const QImage& src, int w, int h) {
  QImage img = src.convertToFormat(QImage::Format_ARGB32);
  if (img.width() != w || img.height() != h)
    img = img.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return img;
}
}  // namespace

int TImageList::Add(const TBitmap* image, const TBitmap* mask) {
  if (!image || image->Empty()) throw EInvalidGraphic("Cannot add an empty picture to an image list");
  QImage img = Fit(image->Image(), width_, height_);
  if (mask && !mask->Empty()) {
    QImage m = Fit(mask->Image(), width_, height_);
    // The mask is fitted to the same size, so its rows line up with the image's. A mask pixel with
    // non-zero RGB (alpha ignored) clears the image pixel to 0; black mask pixels leave it
    // unchanged.
    for (int y = 0; y < img.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
      auto* mrow = reinterpret_cast<const QRgb*>(m.constScanLine(y));
      for (int x = 0; x < img.width(); ++x)
        if ((mrow[x] & 0xFFFFFF) != 0) row[x] = 0;
    }
  }
  // The entry starts unnamed and always lands at the end, so its index is Count() - 1 after the
  // push.
  images_.push_back(Entry{{}, std::make_unique<QImage>(std::move(img))});
  Changed();
  return Count() - 1;
}

int TImageList::AddMasked(const TBitmap* image, TColor transparent_color) {
  if (!image || image->Empty()) throw EInvalidGraphic("Cannot add an empty picture to an image list");
  QImage img = Fit(image->Image(), width_, height_);
  // Only the RGB bits are compared, so a pixel matching the key colour is cleared whatever its
  // alpha.
  QRgb key = ToQColor(transparent_color).rgb() & 0xFFFFFF;
  for (int y = 0; y < img.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x)
      if ((row[x] & 0xFFFFFF) == key) row[x] = 0;
  }
  images_.push_back(Entry{{}, std::make_unique<QImage>(std::move(img))});
  Changed();
  return Count() - 1;
}

int TImageList::AddNamed(const std::string& name, const TBitmap* image) {
  int i = Add(image);
  // Add has already fired OnChange, so handlers see the new picture before it has its name.
  images_[static_cast<std::size_t>(i)].name = name;
  return i;
}

int TImageList::AddFromFile(const std::string& path, const std::string& name) {
  TBitmap b;
  b.LoadFromFile(path);
  // If LoadFromFile throws, nothing is added. An empty name adds the picture unnamed.
  return name.empty() ? Add(&b) : AddNamed(name, &b);
}

// Linear search returning the first match, so with duplicate names the lowest index wins. Unnamed
// entries are skipped.
int TImageList::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (!images_[static_cast<std::size_t>(i)].name.empty() &&
        SameText(images_[static_cast<std::size_t>(i)].name, name))
      return i;
  return -1;
}

const std::string& TImageList::NameOf(int index) const {
  CheckIndex(index);
  return images_[static_cast<std::size_t>(index)].name;
}

void TImageList::Delete(int index) {
  CheckIndex(index);
  // Later pictures shift down by one, so indexes held elsewhere that lie past this one now point
  // one entry further on.
  images_.erase(images_.begin() + index);
  Changed();
}

void TImageList::Clear() {
  // Clearing an empty list fires no OnChange.
  if (images_.empty()) return;
  images_.clear();
  Changed();
}

void TImageList::Replace(int index, const TBitmap* image) {
  CheckIndex(index);
  if (!image || image->Empty()) throw EInvalidGraphic("Cannot put an empty picture into an image list");
  *images_[static_cast<std::size_t>(index)].image = Fit(image->Image(), width_, height_);
  Changed();
}

bool TImageList::GetBitmap(int index, TBitmap* bitmap) const {
  if (index < 0 || index >= Count() || !bitmap) return false;
  bitmap->Assign(*images_[static_cast<std::size_t>(index)].image);
  return true;
}

void TImageList::Draw(TCanvas* canvas, int x, int y, int index, bool enabled) const {
  if (index < 0 || index >= Count() || !canvas) return;
  QPainter* p = canvas->Painter();
  if (!p) return;
  const QImage& img = *images_[static_cast<std::size_t>(index)].image;
  if (enabled) {
    p->drawImage(x, y, img);
  } else {
    p->drawImage(x, y, img.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_ARGB32));
  }
}

// Non-owning pointer into the list; Delete, Clear or a size change destroy the image it points to.
const QImage* TImageList::Image(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return images_[static_cast<std::size_t>(index)].image.get();
}

}  // namespace koa::vcl
