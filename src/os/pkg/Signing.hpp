// Checking that a file carries a valid signature of the panel's
// package-signing key. Every check runs against a private keyring made for
// it that holds that one key (selected by its full fingerprint), and decides
// by the tools' machine-readable answers: gpg's VALIDSIG status line with the
// full fingerprint, rpmkeys' exit status with signatures required. Nothing
// is ever decided by looking for a key id in human-readable output.
//
//   Orvane::Binaries::Gpg gpg;
//   if (gpg.is_file_signed_by_orvane("/tmp/panel-update.tar.gpg")) ...
#pragma once

#include <optional>
#include <string>

#include "os/pkg/PkgTool.hpp"

namespace Orvane::Binaries {

// The panel key: its armoured public key file and full fingerprint.
struct PanelKey {
    std::string key_file;
    std::string fingerprint;  // upper-case hexadecimal, 40 or 64 digits
};

// The configured panel key (ConfigFiles); throws InvalidParameter when the
// fingerprint is missing, empty or not a full fingerprint.
PanelKey configured_panel_key();
// Blanks removed, upper-cased; InvalidParameter unless 40 or 64 hexadecimal digits.
std::string normalize_fingerprint(std::string_view text);

// A private directory for one check, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

class Gpg : public PkgTool {
  public:
    using PkgTool::PkgTool;
    std::optional<std::string> bin_path() const override { return std::string("/usr/bin/gpg"); }

    // True when `file` holds a valid signature by the panel key.
    bool is_file_signed_by_orvane(const std::string& file) const;
    bool is_file_signed_by(const std::string& file, const PanelKey& key) const;

    // Imports the one key of `key` whose fingerprint is key.fingerprint into
    // the keyring at `homedir` and writes it, armoured, to `exported`; throws
    // when the key file has no such key.
    void import_only(const PanelKey& key, const std::string& homedir,
                     const std::string& exported) const;

    // True when the gpg status output has a VALIDSIG line for `fingerprint`
    // (as the signing key or its primary key).
    static bool status_has_validsig(std::string_view status, std::string_view fingerprint);
};

}  // namespace Orvane::Binaries
