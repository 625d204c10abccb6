#ifndef KAVO_CMD_KAVOCTL_OWNED_FILES_H_
#define KAVO_CMD_KAVOCTL_OWNED_FILES_H_

// Files and directories kavoctl creates take the owner and group of the
// directory they land in, so that root can seed a service's data directory
// for the service's own user: the node, running as that user, must be able
// to replace every file there. Only root changes owners; anyone else's files
// stay theirs, as they would with any other tool.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kavo::ctl {

// The permission bits of the files the node saves (0666 under the unit's
// UMask=0027): the owner writes, the group reads.
inline constexpr unsigned kNodeFileMode = 0640;

// Creates `dir` and its missing parents (permission bits 0755 before the
// umask), each new one owned as its parent is. An existing directory is left
// as it is. Fails with "mkdir <path>: <cause>" or "chown <path>: <cause>".
Status CreateOwnedDirectories(const std::string& dir);

// Replaces `path` with `contents` by the node's crash-safe write (see
// WriteFileAtomically), creating missing parents as above, then gives the
// file mode kNodeFileMode and its directory's owner and group and syncs
// those changes. Should either change fail, the new contents are in place
// and the error says "chmod <path>: <cause>" or "chown <path>: <cause>".
Status WriteOwnedFile(const std::string& path, std::string_view contents);

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_OWNED_FILES_H_
