#pragma once
// The app group's shared container: the folder the host and the tunnel providers both use, and the
// checks that keep paths read from shared settings inside it.

#include <QString>
#include <optional>

namespace kivo {

inline const QString kAppGroupId = QStringLiteral("J8W3KD2T5N.is.kivonet.vpn");

class GroupContainer {
 public:
  // The container folder of `groupId`, created (with intermediates) with mode 0700 and tightened to
  // 0700 if it exists looser; std::nullopt when it cannot be created. The environment variable
  // KIVO_GROUP_CONTAINER, when set, is the container folder itself (tests); otherwise
  // <GenericDataLocation>/kivo/group-containers/<groupId>. The answer is canonical, so paths built
  // from it pass isSafeSubpath().
  static std::optional<QString> path(const QString& groupId = kAppGroupId);
  // True when `candidate` is absolute, canonical (no "." or ".." part, and the cleaned path is its
  // own canonical path), not a symbolic link and inside `root` (or equal to it). A value read from
  // shared settings never becomes a path unless this holds.
  static bool isSafeSubpath(const QString& candidate, const QString& root);
  // Creates a directory (with intermediates) inside the container with mode 0700; false on failure.
  // Folders it creates get 0700; the directory itself is tightened to 0700 when it already exists.
  static bool makePrivateDirectory(const QString& path);
};

}  // namespace kivo
