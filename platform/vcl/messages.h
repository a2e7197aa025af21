// Window messages: every input, size and life-cycle event of a control reaches it as a message
// record, which the control's WndProc/Dispatch may handle, change or swallow before the default
// handling runs. Message numbers and virtual key codes keep their customary values, so code that
// decodes wParam/lParam works unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class QEvent;

namespace koa::vcl {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

class TWinControl;

struct TMessage {
  unsigned Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
  // The Qt event this message stands for, or null for a message sent by code (Perform).
  QEvent* Event = nullptr;
};

// What the application message hook sees: the target window and the message.
struct TMsg {
  TWinControl* hwnd = nullptr;
  unsigned message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::uint32_t time = 0;
  int ptX = 0;  // screen position of the pointer
  int ptY = 0;
};

inline constexpr LPARAM MakeLParam(int lo, int hi) {
  return static_cast<LPARAM>(static_cast<std::uint32_t>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)));
}
inline constexpr WPARAM MakeWParam(int lo, int hi) {
  return static_cast<WPARAM>(static_cast<std::uint32_t>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)));
}
inline constexpr int LoWord(std::uintptr_t v) {
  return static_cast<int>(v & 0xFFFF);
}
inline constexpr int HiWord(std::uintptr_t v) {
  return static_cast<int>((v >> 16) & 0xFFFF);
}
// Signed 16-bit halves (pointer coordinates, wheel delta).
inline constexpr int LoSigned(std::uintptr_t v) {
  return static_cast<std::int16_t>(v & 0xFFFF);
}
inline constexpr int HiSigned(std::uintptr_t v) {
  return static_cast<std::int16_t>((v >> 16) & 0xFFFF);
}

enum : unsigned {
  WM_NULL = 0x0000,
  WM_CREATE = 0x0001,
  WM_DESTROY = 0x0002,
  WM_MOVE = 0x0003,
  WM_SIZE = 0x0005,
  WM_ACTIVATE = 0x0006,
  WM_SETFOCUS = 0x0007,
  WM_KILLFOCUS = 0x0008,
  WM_ENABLE = 0x000A,
  WM_SETTEXT = 0x000C,
  WM_PAINT = 0x000F,
  WM_CLOSE = 0x0010,
  WM_SHOWWINDOW = 0x0018,
  WM_WINDOWPOSCHANGING = 0x0046,
  WM_WINDOWPOSCHANGED = 0x0047,
  WM_NCACTIVATE = 0x0086,
  WM_NCMOUSEMOVE = 0x00A0,
  WM_NCLBUTTONDOWN = 0x00A1,
  WM_NCLBUTTONUP = 0x00A2,
  WM_NCLBUTTONDBLCLK = 0x00A3,
  WM_KEYDOWN = 0x0100,
  WM_KEYUP = 0x0101,
  WM_CHAR = 0x0102,
  WM_SYSKEYDOWN = 0x0104,
  WM_SYSKEYUP = 0x0105,
  WM_SYSCHAR = 0x0106,
  WM_TIMER = 0x0113,
  WM_HSCROLL = 0x0114,
  WM_VSCROLL = 0x0115,
  WM_MOUSEMOVE = 0x0200,
  WM_LBUTTONDOWN = 0x0201,
  WM_LBUTTONUP = 0x0202,
  WM_LBUTTONDBLCLK = 0x0203,
  WM_RBUTTONDOWN = 0x0204,
  WM_RBUTTONUP = 0x0205,
  WM_RBUTTONDBLCLK = 0x0206,
  WM_MBUTTONDOWN = 0x0207,
  WM_MBUTTONUP = 0x0208,
  WM_MBUTTONDBLCLK = 0x0209,
  WM_MOUSEWHEEL = 0x020A,
  WM_SIZING = 0x0214,
  WM_MOVING = 0x0216,
  WM_DEVICECHANGE = 0x0219,  // a drive or its medium came or went (wParam the event, lParam its record)
  WM_ENTERSIZEMOVE = 0x0231,
  WM_EXITSIZEMOVE = 0x0232,
  WM_DROPFILES = 0x0233,
  WM_MOUSELEAVE = 0x02A3,
  WM_USER = 0x0400,
  WM_APP = 0x8000,
  // The class library's own notifications.
  CM_BASE = 0xB000,
  CM_MOUSEENTER = CM_BASE + 19,
  CM_MOUSELEAVE = CM_BASE + 20,
  CM_TEXTCHANGED = CM_BASE + 18,
  CM_ENABLEDCHANGED = CM_BASE + 0,
  CM_VISIBLECHANGED = CM_BASE + 9,
};

// wParam of WM_SIZE.
enum : unsigned { SIZE_RESTORED = 0, SIZE_MINIMIZED = 1, SIZE_MAXIMIZED = 2 };
// Hit-test codes of non-client messages.
enum : unsigned { HTCLIENT = 1, HTCAPTION = 2 };
// Key flags in wParam of mouse messages.
enum : unsigned { MK_LBUTTON = 1, MK_RBUTTON = 2, MK_SHIFT = 4, MK_CONTROL = 8, MK_MBUTTON = 0x10 };
// WM_ACTIVATE.
enum : unsigned { WA_INACTIVE = 0, WA_ACTIVE = 1, WA_CLICKACTIVE = 2 };

// Virtual key codes.
enum : unsigned {
  VK_LBUTTON = 0x01,
  VK_RBUTTON = 0x02,
  VK_MBUTTON = 0x04,
  VK_BACK = 0x08,
  VK_TAB = 0x09,
  VK_RETURN = 0x0D,
  VK_SHIFT = 0x10,
  VK_CONTROL = 0x11,
  VK_MENU = 0x12,
  VK_PAUSE = 0x13,
  VK_CAPITAL = 0x14,
  VK_ESCAPE = 0x1B,
  VK_SPACE = 0x20,
  VK_PRIOR = 0x21,
  VK_NEXT = 0x22,
  VK_END = 0x23,
  VK_HOME = 0x24,
  VK_LEFT = 0x25,
  VK_UP = 0x26,
  VK_RIGHT = 0x27,
  VK_DOWN = 0x28,
  VK_INSERT = 0x2D,
  VK_DELETE = 0x2E,
  // '0'..'9' are 0x30..0x39 and 'A'..'Z' are 0x41..0x5A.
  VK_F1 = 0x70,
  VK_F2 = 0x71,
  VK_F3 = 0x72,
  VK_F4 = 0x73,
  VK_F5 = 0x74,
  VK_F6 = 0x75,
  VK_F7 = 0x76,
  VK_F8 = 0x77,
  VK_F9 = 0x78,
  VK_F10 = 0x79,
  VK_F11 = 0x7A,
  VK_F12 = 0x7B,
};

// Files dropped on a window that accepts them: WM_DROPFILES carries the drop in wParam.
struct TDropFiles {
  std::vector<std::string> files;  // full paths, in the order the desktop gave them
};
using HDROP = TDropFiles*;
inline HDROP DropOf(WPARAM w) {
  return reinterpret_cast<HDROP>(w);
}
// Number of dropped items (index 0xFFFFFFFF), or the path at an index ("" out of range).
unsigned DragQueryFileCount(HDROP drop);
std::string DragQueryFileName(HDROP drop, unsigned index);
// Ends the drop (the drop stays valid until the message handling returns).
void DragFinish(HDROP drop);

// State of a key now: the high bit (negative value) set while it is down. Reads the keyboard
// modifiers of the GUI for Shift, Ctrl and Alt and the pointer buttons for the mouse keys.
short GetKeyState(int vk);

}  // namespace koa::vcl
