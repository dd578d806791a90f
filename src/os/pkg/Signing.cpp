/*
 * Turns a key file and a fingerprint into a yes-or-no answer on whether a file is signed by that
 * key. The fingerprint is normalised first, since it later selects the key to export and is
 * compared as plain text with gpg's status lines. A check then builds two keyrings in one scratch
 * directory: the first takes the whole key file, the second just the key exported from it, and
 * verification uses the second. Unusable keys or fingerprints raise exceptions, while a file that
 * does not verify gives false.
 */
#include "os/pkg/Signing.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/ConfigFiles.hpp"
#include "core/Exception.hpp"
#include "core/Paths.hpp"
#include "core/Text.hpp"

namespace Orvane::Binaries {

std::string normalize_fingerprint(std::string_view text) {
    std::string fpr;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        fpr += static_cast<char>((c >= 'a' && c <= 'f') ? c - 'a' + 'A' : c);
    }
    // Starting from the emptiness test makes blank input fail here; "ab cd" becomes "ABCD", which
    // passes as hexadecimal but fails the length test with 4 digits.
    bool hex = !fpr.empty();
    for (char c : fpr) hex = hex && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    if (!hex || (fpr.size() != 40 && fpr.size() != 64))
        throw_exception("InvalidParameter",
                        "The package-signing key fingerprint “[_1]” is not a full fingerprint of "
                        "40 or 64 hexadecimal digits.",
                        {std::string(text)},
                        Json{{"name", "fingerprint"}, {"value", std::string(text)}});
    return fpr;
}

PanelKey configured_panel_key() {
    const std::string file = ConfigFiles::package_signing_fingerprint_file();
    std::ifstream in(file);
    // A file that cannot be opened reads as empty text, which normalize_fingerprint rejects.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {ConfigFiles::package_signing_key_file(), normalize_fingerprint(text)};
}

ScratchDir::ScratchDir() {
    // mkdtemp replaces the XXXXXX in place, so afterwards tmpl holds the real directory name.
    std::string tmpl = Paths::under(Paths::Root::Tmp, "orvane-keyring.XXXXXX");
    if (!::mkdtemp(tmpl.data()))
        throw_exception("IO::DirectoryCreateError", Json{{"path", tmpl}, {"error", errno}});
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool Gpg::status_has_validsig(std::string_view status, std::string_view fingerprint) {
    // "[GNUPG:] VALIDSIG <fpr> <date> <ts> <expire> <ver> <res> <pk> <hash> <class> <primary-fpr>"
    for (const auto& line : Text::split(status, '\n')) {
        auto f = Text::split(line, ' ');
        if (f.size() < 3 || f[0] != "[GNUPG:]" || f[1] != "VALIDSIG") continue;
        // Index 2 is the key that made the signature, possibly a subkey; index 11, the twelfth
        // field, is its primary key. Shorter lines are matched on index 2 alone.
        if (f[2] == fingerprint || (f.size() >= 12 && f[11] == fingerprint)) return true;
    }
    return false;
}

void Gpg::import_only(const PanelKey& key, const std::string& homedir,
                      const std::string& exported) const {
    const std::string fpr = normalize_fingerprint(key.fingerprint);
    CmdResult imported = cmd(
        {"--homedir", homedir, "--batch", "--no-tty", "--quiet", "--import", "--", key.key_file});
    if (!imported.ok())
        throw_exception("Orvane::Exception",
                        "The package-signing key “[_1]” could not be read: [_2]",
                        {key.key_file, imported.output});
    // Only the key with the configured fingerprint goes on; a key file that
    // holds other keys too lends them no trust.
    CmdResult out = cmd({"--homedir", homedir, "--batch", "--no-tty", "--armor", "--output",
                         exported, "--export", fpr});
    // gpg can exit with 0 when no key matches the export, so the output file must also exist and
    // be non-empty.
    struct stat st {};
    if (!out.ok() || ::stat(exported.c_str(), &st) != 0 || st.st_size == 0)
        throw_exception("Orvane::Exception",
                        "The package-signing key “[_1]” does not hold the key [_2].",
                        {key.key_file, fpr});
}

bool Gpg::is_file_signed_by(const std::string& file, const PanelKey& key) const {
    const std::string fpr = normalize_fingerprint(key.fingerprint);
    check_operands({file}, "file");
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Lives until return, so both keyrings are also removed when import_only throws.
    ScratchDir home;
    const std::string keyring = home.path() + "/gnupg";
    ::mkdir(keyring.c_str(), 0700);
    import_only(key, keyring, home.path() + "/key.asc");
    // A second keyring with only the exported key: the first may hold more.
    const std::string only = home.path() + "/only";
    ::mkdir(only.c_str(), 0700);
    cmd({"--homedir", only, "--batch", "--no-tty", "--quiet", "--import", "--",
         home.path() + "/key.asc"});
    // Status lines go to descriptor 1, so run.stdout() carries them for the VALIDSIG search.
    auto run = run_split(
        {"--homedir", only, "--batch", "--no-tty", "--status-fd", "1", "--verify", "--", file});
    return run.CHILD_ERROR() == 0 && status_has_validsig(run.stdout(), fpr);
}

bool Gpg::is_file_signed_by_orvane(const std::string& file) const {
    return is_file_signed_by(file, configured_panel_key());
}

}  // namespace Orvane::Binaries
