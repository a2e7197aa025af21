// What the subtitle tracks need from the outside objects (text renderer, subpicture decoder, blender,
// subtitle samples). The COM layer implements these over the outside COM classes; tests use doubles.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace koa::mkv {

// An outside object the engine only hands on (a rendered subtitle sample, a data format, a sample).
class OutsideObject {
 public:
  virtual ~OutsideObject() = default;
};
using OutsideRef = std::shared_ptr<OutsideObject>;

// A decoded video frame to draw subtitles on.
class SubtitleFrame {
 public:
  virtual ~SubtitleFrame() = default;
  virtual double TimeStamp() const = 0;  // ms
  virtual double Duration() const = 0;   // ms
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
};

class TextRenderer {
 public:
  virtual ~TextRenderer() = default;
  virtual void SetAdditionalParam(const std::u16string& name, const std::u16string& value) = 0;
  // A font file (TrueType, OpenType or a collection) that styles may name; a renderer that draws no
  // styled text ignores it.
  virtual void AddFont(const uint8_t* /*bytes*/, size_t /*size*/) {}
  // The renderer's current picture, followed to its data object and duplicated with its data; null when
  // any step of that chain gives nothing.
  virtual OutsideRef DuplicateRenderedData() = 0;
  // Draws the current subtitle onto the frame; returns an HRESULT.
  virtual int32_t Draw(SubtitleFrame& frame) = 0;
  // The subtitle sample due at the time, or null.
  virtual OutsideRef SampleAt(double time_ms) = 0;
};

// A decoded VobSub picture.
class SubtitlePicture : public OutsideObject {
 public:
  virtual void SetTimes(double start_ms, double duration_ms) = 0;
  virtual double Start() const = 0;
  virtual double Duration() const = 0;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
};

class SubpictureDecoder {
 public:
  virtual ~SubpictureDecoder() = default;
  // Wraps the packet into a subtitle sample and pushes it; false when no sample could be made.
  virtual bool Push(const uint8_t* bytes, size_t size) = 0;
  virtual std::shared_ptr<SubtitlePicture> Pull() = 0;
  // 16 palette entries as little-endian 32-bit values.
  virtual void SetPalette(const uint8_t (&palette)[64]) = 0;
};

class SubpictureBlender {
 public:
  virtual ~SubpictureBlender() = default;
  // Lays the picture onto the frame at the given size; returns an HRESULT.
  virtual int32_t Blend(SubtitleFrame& frame, SubtitlePicture& picture, int32_t width, int32_t height) = 0;
};

class SubtitleHost {
 public:
  virtual ~SubtitleHost() = default;
  virtual std::unique_ptr<TextRenderer> CreateTextRenderer() = 0;
  virtual std::unique_ptr<SubpictureDecoder> CreateSubpictureDecoder() = 0;
  virtual std::unique_ptr<SubpictureBlender> CreateBlender() = 0;
  // A subtitle data sample holding exactly these bytes; null when it cannot be made.
  virtual OutsideRef CreateDataSample(const uint8_t* bytes, size_t size) = 0;
  // A subpicture data object whose data object is `sample`; null on failure.
  virtual OutsideRef WrapDataFormat(const OutsideRef& sample) = 0;
};

// A failing draw or blend, carrying the outside object's HRESULT.
class OutsideCallError : public std::runtime_error {
 public:
  OutsideCallError(int32_t code, const char* what) : std::runtime_error(what), code_(code) {}
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

}  // namespace koa::mkv
