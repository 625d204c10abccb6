#ifndef KAVO_CMD_KAVOCTL_UI_GZIP_H_
#define KAVO_CMD_KAVOCTL_UI_GZIP_H_

// Compression of the console's answers: the page's files and the node's
// JSON shrink to a fraction over a slow link.

#include <optional>
#include <string>
#include <string_view>

namespace kavo::ctl::ui {

// Whether an Accept-Encoding value accepts gzip: the token "gzip" (any
// case) without "q=0".
bool AcceptsGzip(std::string_view acceptEncoding);

// `data` in the gzip format; nullopt when zlib fails (the caller then sends
// it as it is).
std::optional<std::string> Gzip(std::string_view data);

}  // namespace kavo::ctl::ui

#endif  // KAVO_CMD_KAVOCTL_UI_GZIP_H_
