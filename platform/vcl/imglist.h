// Image lists: pictures of one size, by index, optionally named.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/classes.h"
#include "platform/vcl/graphics.h"

class QPixmap;

namespace koa::vcl {

class TImageList : public TComponent {
 public:
  explicit TImageList(TComponent* AOwner);
  ~TImageList() override;

  int Width() const { return width_; }
  int Height() const { return height_; }
  // Changing the size clears the list.
  void SetWidth(int w);
  void SetHeight(int h);
  void SetSize(int w, int h);
  int Count() const { return static_cast<int>(images_.size()); }

  // Adds a picture (scaled to the list's size when it differs); returns its index. A mask, when
  // given, makes its non-black pixels transparent.
  int Add(const TBitmap* image, const TBitmap* mask = nullptr);
  // Adds with every pixel of transparent_color made transparent.
  int AddMasked(const TBitmap* image, TColor transparent_color);
  // Adds a picture under a name (names compare without regard to case).
  int AddNamed(const std::string& name, const TBitmap* image);
  // Adds a picture read from a file (PNG, BMP...); throws EInvalidGraphic when it cannot be read.
  int AddFromFile(const std::string& path, const std::string& name = {});
  int IndexOf(const std::string& name) const;
  const std::string& NameOf(int index) const;
  void Delete(int index);
  void Clear();
  void Replace(int index, const TBitmap* image);

  // Copies picture index into bitmap (resized to the list's size); false for a bad index.
  bool GetBitmap(int index, TBitmap* bitmap) const;
  void Draw(TCanvas* canvas, int x, int y, int index, bool enabled = true) const;
  const QImage* Image(int index) const;

  TNotifyEvent OnChange;

 private:
  void Changed();
  void CheckIndex(int index) const;
  int width_ = 16;
  int height_ = 16;
  struct Entry {
    std::string name;
    std::unique_ptr<QImage> image;
  };
  std::vector<Entry> images_;
};

}  // namespace koa::vcl
