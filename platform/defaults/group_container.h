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
  // 0700 if it exists looser; std::nullopt when it cannot be created or a link stands in its
  // place. The environment variable KIVO_GROUP_CONTAINER, when set, is the container folder
  // itself (tests); otherwise
  // <GenericDataLocation>/kivo/group-containers/<groupId>. The answer is canonical, so paths built
  // from it pass isSafeSubpath().
  static std::optional<QString> path(const QString& groupId = kAppGroupId);
  // True when `candidate` is absolute, canonical (no "." or ".." part, and the cleaned path is its
  // own canonical path), not a symbolic link and inside `root` (or equal to it). A value read from
  // shared settings never becomes a path unless this holds.
  static bool isSafeSubpath(const QString& candidate, const QString& root);
  // True when `path` is a folder itself, not a symbolic link to one.
  static bool isRealDirectory(const QString& path);

  // What makePrivateDirectory does with a folder that is already there.
  enum class ExistingFolder {
    KeepMode,  // a folder someone else made (or the app made once) keeps its mode
    Tighten,   // the app's own folder: narrowed to 0700 when it is looser
  };
  // Creates a directory (with intermediates) with mode 0700; false on failure. The folder itself
  // and every folder created on the way must be real folders: a symbolic link in their place is
  // refused (and logged). Folders above the first one created are followed as the system does.
  static bool makePrivateDirectory(const QString& path,
                                   ExistingFolder existing = ExistingFolder::KeepMode);
};

}  // namespace kivo
