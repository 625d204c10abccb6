#ifndef KAVO_CMD_KAVOCTL_UI_ASSETS_H_
#define KAVO_CMD_KAVOCTL_UI_ASSETS_H_

// The console page's files, compiled into kavoctl (embed.cmake turns
// cmd/kavoctl/ui/page/* into a generated source), so `kavoctl ui` needs no
// file on disk and nothing from the network.

#include <span>
#include <string_view>

namespace kavo::ctl::ui {

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view contentType;
  std::string_view body;
};

// Every embedded file; static storage, valid for the life of the process.
std::span<const Asset> Assets();

// The file served at `path` ("/" is "/index.html"), or nullptr.
const Asset* FindAsset(std::string_view path);

}  // namespace kavo::ctl::ui

#endif  // KAVO_CMD_KAVOCTL_UI_ASSETS_H_
