// A window's controls from a table: each row makes one control of its kind, names it, gives it its
// parent, its place and its caption. The rows are made in the order of the table: the order the
// window owns them in (and destroys them in reverse) and the order the keyboard reaches them in. What
// is particular to one control (anchors, colours, events) follows the table in code.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "platform/skin/skinctrls.h"
#include "platform/vcl/vcl.h"

// Where a row's control is kept: a field of the window (none: it is found by its name), and the kind
// the control is made as, which may be a skinned kind kept in a field of its plain base.
template <class Made, class Field = Made>
struct Kept {
  Field** field = nullptr;
};

template <class... Slots>
struct ControlRow {
  std::variant<Slots...> kept;
  const char* name;
  const char* parent;  // the name of a control an earlier row made; "" the window itself
  int left, top;
  int width = -1, height = -1;     // -1: the control keeps its own size (a label fits its caption)
  const char* caption = nullptr;   // none: no caption is set
  const char* skinPart = nullptr;  // the skin's part the control draws, where not its kind's own
};

// Makes the rows' controls, owned by the window; skinned kinds draw with skin.
template <class... Slots, std::size_t N>
void MakeControls(koa::vcl::TForm* window, koa::skin::TspSkinData* skin,
                  const ControlRow<Slots...> (&rows)[N]) {
  for (const ControlRow<Slots...>& row : rows) {
    koa::vcl::TWinControl* parent = window;
    if (*row.parent) {
      parent = dynamic_cast<koa::vcl::TWinControl*>(window->FindComponent(row.parent));
      if (!parent)
        throw koa::vcl::EInvalidOperation(std::string("The layout names no control ") + row.parent);
    }
    std::visit(
        [&]<class Made, class Field>(Kept<Made, Field> kept) {
          auto* c = new Made(window);
          if constexpr (requires { c->Skin.SetSkinData(skin); }) {
            c->Skin.SetSkinData(skin);
            if (row.skinPart) c->Skin.SetSkinDataName(row.skinPart);
          }
          c->SetName(row.name);
          c->SetParent(parent);
          if (row.width < 0) {
            c->SetLeft(row.left);
            c->SetTop(row.top);
          } else {
            c->SetBounds(row.left, row.top, row.width, row.height);
          }
          if constexpr (requires { c->SetCaption(std::string()); }) {
            if (row.caption) c->SetCaption(row.caption);
          }
          if (kept.field) *kept.field = c;
        },
        row.kept);
  }
}
