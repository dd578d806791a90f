// Catalogues: the fallback chain, the automatic lexicon, reseller wording,
// the handle cache and catalogues that cannot be used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <cdb.h>

#include "LocaleTestSupport.hpp"
#include "locale/Catalogue.hpp"

using namespace LocaleTest;
using Orvane::Locale;

namespace {

// Builds three language catalogues but no base catalogue. A test calls base() for one with or
// without the automatic lexicon, or leaves it out to see what happens when there is none.
class Catalogues : public LocaleFixture {
protected:
    void SetUp() override {
        LocaleFixture::SetUp();
        // pt_br and pt translate "Region" differently, so the answer shows which of them was used.
        // "Language" is in pt alone and can be found only through the parent.
        make_cdb(db("pt_br"), {{"Region", "Região (BR)"}});
        make_cdb(db("pt"), {{"Region", "Região"}, {"Language", "Idioma"}});
        make_cdb(db("de"), {{"Hello", "Hallo"}, {"Bye", "Tschüss"}, {"You have [_1] files.", "Sie haben [_1] Dateien."}});
    }
    // The _AUTO key decides what happens to a phrase found nowhere: with it the phrase stands for
    // itself, without it the look-up is an error. It must be called before the test asks for a
    // handle, so that the base catalogue is there to be opened.
    void base(bool automatic) {
        std::map<std::string, std::string> e{{"Base only", "Base text"}, {"Empty base", ""}, {"__VERSION", "7"}};
        if (automatic) e["_AUTO"] = "1";
        make_cdb(db("en"), e);
    }
};

TEST_F(Catalogues, APhraseIsLookedUpInTheLanguageThenItsParentThenTheBaseThenItself) {
    base(true);
    auto h = Locale::get_handle({"pt_br"});
    EXPECT_EQ(h->get_language_tag(), "pt_br");
    EXPECT_EQ(h->fallback_locale(), "pt");
    struct Case {
        const char* phrase;
        const char* want;
    } cases[] = {
        {"Region", "Região (BR)"},     // the language itself
        {"Language", "Idioma"},        // its language without the region
        {"Base only", "Base text"},    // the base catalogue
        {"Empty base", "Empty base"},  // an empty base translation is the phrase
        {"Nowhere at all", "Nowhere at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(h->maketext(c.phrase), c.want) << c.phrase;
    // makethis_base ignores the language of the handle. "Region" has a translation in pt_br and in
    // pt, but none in the base, so the phrase itself comes back.
    EXPECT_EQ(h->makethis_base("Region"), "Region");
    EXPECT_EQ(h->makethis_base("Base only"), "Base text");
    // The chain lists the catalogues in the order they are asked, which is the order the cases
    // above depend on.
    std::vector<std::string> chain = h->catalogue_chain();
    EXPECT_EQ(chain, (std::vector<std::string>{db("pt_br"), db("pt"), db("en")}));
}

TEST_F(Catalogues, WithoutTheAutomaticLexiconAnUnknownPhraseIsAnErrorNamingIt) {
    // The base catalogue exists but lacks the _AUTO key. That differs from having no base
    // catalogue at all, where unknown phrases do stand for themselves.
    base(false);
    auto h = Locale::get_handle({"de"});
    EXPECT_EQ(h->maketext("Hello"), "Hallo");
    try {
        h->maketext("Never translated");
        FAIL() << "an unknown phrase rendered";
    } catch (const Orvane::Exception& e) {
        EXPECT_TRUE(contains(e.to_string_no_id(), "“Never translated”")) << e.to_string_no_id();
        EXPECT_TRUE(contains(e.to_string_no_id(), "“de”")) << e.to_string_no_id();
    }
}

TEST_F(Catalogues, ReservedKeysAreNeverPhrasesEvenWithTheAutomaticLexicon) {
    base(true);
    auto h = Locale::get_handle({"de"});
    EXPECT_EQ(h->maketext("__VERSION"), "7");  // a key present is a key present
    // A key with a leading underscore is not replaced by itself, even though the automatic lexicon
    // is on, so a missing internal key cannot show up as text in a message.
    EXPECT_THROW(h->maketext("_never_there"), Orvane::Exception);
}

TEST_F(Catalogues, WithNoBaseCatalogueEveryPhraseFallsBackToItself) {
    // base() is deliberately not called here, so the chain has no English catalogue to settle the
    // question of unknown phrases.
    auto h = Locale::get_handle({"de"});
    EXPECT_EQ(h->maketext("Hello"), "Hallo");
    EXPECT_EQ(h->maketext("Not anywhere"), "Not anywhere");
    EXPECT_EQ(h->encoding(), "utf-8");
}

TEST_F(Catalogues, ArgumentsAreRenderedIntoTheTranslation) {
    base(true);
    auto h = Locale::get_handle({"de"});
    EXPECT_EQ(h->maketext("You have [_1] files.", {7}), "Sie haben 7 Dateien.");
    // makevar takes the phrase and its arguments as a single list, phrase first, and must give
    // what maketext gives for the same values.
    EXPECT_EQ(h->makevar(Locale::Args{"You have [_1] files.", 3}), "Sie haben 3 Dateien.");
    // The phrase is not in the base catalogue, so the English source itself is compiled and
    // rendered with the argument. Falling back does not mean returning the raw text.
    EXPECT_EQ(h->makethis_base("You have [_1] files.", Locale::Args{2}), "You have 2 files.");
    EXPECT_EQ(h->maketext("A literal ~[bracket~]"), "A literal [bracket]");
}

TEST_F(Catalogues, AResellersCatalogueIsPreferredAndItsNameNeverLeavesTheDatabase) {
    base(true);
    std::string root = Orvane::ConfigFiles::locale_database_root();
    // Only "Hello" is overridden, so that "Bye" shows the look-up moving on to the ordinary German
    // catalogue.
    make_cdb(root + "/resellers/acme/de.cdb", {{"Hello", "Servus"}});
    // What a traversing name would reach.
    make_cdb(root + "/evil/de.cdb", {{"Hello", "EVIL"}, {"Bye", "EVIL"}});

    // Without tags get_handle() takes the language from the user data, and RS names the directory
    // under resellers that is searched first.
    Locale::set_user_data({{"RS", "acme"}, {"LOCALE", "de"}});
    auto h = Locale::get_handle();
    EXPECT_EQ(h->maketext("Hello"), "Servus");
    EXPECT_EQ(h->maketext("Bye"), "Tschüss");  // the rest from the language's own

    for (const char* bad : {"../evil", "../../locale/evil", "/abs", ".."}) {
        // Handles are kept between calls. Without this reset the handle made for the previous name
        // could answer, and the name under test would not be tried.
        Locale::_reset_singleton_stash();
        Locale::set_user_data({{"RS", bad}, {"LOCALE", "de"}});
        auto other = Locale::get_handle();
        EXPECT_EQ(other->maketext("Hello"), "Hallo") << bad;
        // Checking the text alone is not enough: the planted directory must not even appear among
        // the catalogues the handle would consult.
        for (const std::string& p : other->catalogue_chain()) EXPECT_FALSE(contains(p, "evil")) << p;
    }
}

TEST_F(Catalogues, TheSameTagsGiveTheSameHandleAndOneOpenPerCatalogue) {
    base(true);
    // The counter runs on for the whole process, so the test compares differences and does not
    // expect a fixed value.
    size_t opens = Orvane::LocaleCatalogue::Catalogue::opens_count();
    auto a = Locale::get_handle({"de"});
    size_t after_first = Orvane::LocaleCatalogue::Catalogue::opens_count();
    EXPECT_EQ(after_first - opens, 2u);  // de and en
    // A language name is resolved to its tag before the handle is looked up, so "german" finds the
    // handle made for "de" and counts as its first reuse.
    auto b = Locale::get_handle({"german"});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->singleton_reused(), 1);
    auto c = Locale::get_non_singleton_handle({"de"});
    EXPECT_NE(a, c);
    EXPECT_EQ(c->maketext("Hello"), "Hallo");
    // The new handle shares the open catalogues.
    EXPECT_EQ(Orvane::LocaleCatalogue::Catalogue::opens_count(), after_first);
    EXPECT_NE(Locale::get_handle({"pt"}), a);
}

TEST_F(Catalogues, ReinitialisingTheLexiconSeesAReplacedCatalogue) {
    base(true);
    auto h = Locale::get_handle({"de"});
    EXPECT_EQ(h->maketext("Hello"), "Hallo");
    // The new catalogue is written beside the old one and renamed over it. Rename swaps the
    // directory entry in one step and leaves the file already open untouched, which is why the
    // handle goes on answering with the old text until the lexicon is reinitialised.
    std::string fresh = db("de") + ".new";
    make_cdb(fresh, {{"Hello", "Grüß Gott"}});
    std::filesystem::rename(fresh, db("de"));
    EXPECT_EQ(h->maketext("Hello"), "Hallo");  // still the open one
    Locale::orvane_reinit_lexicon();
    EXPECT_EQ(h->maketext("Hello"), "Grüß Gott");
    // A detached handle finds no translation and falls back to the phrase. Attaching it again
    // brings back the current catalogue, not the one that was open at first.
    h->detach();
    EXPECT_EQ(h->maketext("Hello"), "Hello");
    h->attach();
    EXPECT_EQ(h->maketext("Hello"), "Grüß Gott");
}

TEST_F(Catalogues, ACatalogueThatCannotBeUsedWarnsAndCountsAsMissing) {
    base(true);
    // A valid catalogue serves as raw material. A cdb file starts with a 2048-byte header, so the
    // size check below makes sure that there is data after it to cut off.
    std::string good = tmp / "good.cdb";
    make_cdb(good, {{"Hello", "Hallo"}});
    std::string whole = OrvaneTest::slurp(good);
    ASSERT_GT(whole.size(), 2048u);

    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        const char* why;
    } cases[] = {
        {"truncated", [&](const std::string& p) { write_file(p, whole.substr(0, 100)); }, "truncated"},
        {"cut after the header", [&](const std::string& p) { write_file(p, whole.substr(0, 2050)); }, "truncated"},
        {"garbage header",
         [&](const std::string& p) { write_file(p, std::string(4096, '\xff')); }, "truncated"},
        {"symbolic link", [&](const std::string& p) { std::filesystem::create_symlink(good, p); }, "symbolic link"},
        {"directory", [&](const std::string& p) { std::filesystem::create_directory(p); }, "not a regular file"},
        {"fifo", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        Locale::_reset_singleton_stash();
        size_t mark = log_mark();
        // The previous round may have left a link, a directory or a fifo in this place. remove_all
        // deals with each of them, and removes a link without touching the good catalogue behind
        // it.
        std::filesystem::remove_all(db("de"));
        c.plant(db("de"));
        auto h = Locale::get_handle({"de"});
        // The handle keeps the language that was asked for. Only the translations are missing, and
        // the base's automatic lexicon supplies the phrase.
        EXPECT_EQ(h->get_language_tag(), "de") << c.name;
        EXPECT_EQ(h->maketext("Hello"), "Hello") << c.name;
        std::string log = log_since(mark);
        EXPECT_TRUE(contains(log, "“" + db("de") + "” cannot be used")) << c.name << ": " << log;
        EXPECT_TRUE(contains(log, c.why)) << c.name << ": " << log;
    }
}

TEST_F(Catalogues, AnUnreadableCatalogueIsMissingForAnUnprivilegedUser) {
    // Root can read a file whatever its mode, so the refusal can be seen only after switching to
    // another user, and only root can make that switch.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    base(true);
    ::chmod(db("de").c_str(), 0600);
    ::chmod(tmp.path().c_str(), 0755);
    std::filesystem::permissions(Orvane::Paths::root(Orvane::Paths::Root::Logs), std::filesystem::perms(0777));
    // Earlier tests may have made the log as root.
    ::chmod(Orvane::Logger::std_log_file().c_str(), 0666);
    // The switch cannot be undone, so it is done in a child process and the tests that follow keep
    // their rights.
    auto r = OrvaneTest::run_child([&] {
        // The group must be changed first: once the user is no longer root, setgid would be
        // refused. Exit code 2 marks a failed switch.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        fresh_logger();
        auto h = Locale::get_handle({"de"});
        std::string out = h->maketext("Hello") + "|" + h->maketext("Base only");
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // The German catalogue is unreadable, so "Hello" stands for itself, while the base catalogue
    // next to it is still used.
    EXPECT_EQ(r.out, "Hello|Base text");
    EXPECT_TRUE(contains(error_log() + r.err, "Permission denied")) << "log: " << error_log() << "err: " << r.err;
}

}  // namespace

namespace {

TEST_F(Catalogues, ASourceWithoutItsCompiledCatalogueIsNoted) {
    // fr is the parent of fr_ca, so making the handle looks for its catalogue and finds only the
    // source. That is logged, and the Canadian catalogue goes on working.
    write_file(Orvane::ConfigFiles::locale_source_root() + "/fr.yaml", "Hello: Bonjour\n");
    make_cdb(db("fr_ca"), {{"Hello", "Allô"}});
    size_t mark = log_mark();
    auto h = Locale::get_handle({"fr_ca"});
    EXPECT_EQ(h->maketext("Hello"), "Allô");
    std::string log = log_since(mark);
    EXPECT_TRUE(contains(log, "fr.yaml” has no compiled catalogue")) << log;
}

// Making a handle can render a message (a failure it reports), and that
// message asks for a handle: the second request warns, a third is refused,
// and the first still ends with a working handle.
TEST_F(Catalogues, AHandleAskedForWhileOneIsBeingMadeWarnsAndNeverLoops) {
    base(true);
    // From here on messages are translated through Locale, which is what makes a failure during
    // handle creation ask for another handle.
    Locale::install_as_provider();
    // A directory in the place of the file cannot be read as one, even by root, whereas removing
    // permissions would have no effect when the tests run as root.
    std::filesystem::create_directories(Orvane::ConfigFiles::locale_custom_allow_list_file());  // unreadable
    size_t mark = log_mark();
    auto h = Locale::get_handle({"de"});
    EXPECT_EQ(h->maketext("Hello"), "Hallo");
    std::string log = log_since(mark);
    EXPECT_TRUE(contains(log, "asked for while one was being made")) << log;
    EXPECT_TRUE(contains(log, "asked for while two were already being made")) << log;
    EXPECT_TRUE(contains(log, "cannot be read")) << log;
    EXPECT_TRUE(Orvane::Exception::LOCALIZE_STRINGS());  // no exception was being created
}

}  // namespace

namespace {

// A header that passes, but a hash table whose record points past the end:
// the look-up must find nothing, and never read beyond the mapping.
TEST_F(Catalogues, ARecordPointingOutsideTheFileIsNotFound) {
    base(true);
    const std::string key = "Hello";
    // The planted entry has to sit exactly where a look-up for this key searches. The low eight
    // bits of the hash pick one of 256 header slots of eight bytes, each holding a table's
    // position and its number of entries.
    unsigned hash = cdb_hash(key.data(), static_cast<unsigned>(key.size()));
    std::string file(4096, '\0');
    auto put = [&](size_t at, unsigned v) { cdb_pack(v, reinterpret_cast<unsigned char*>(&file[at])); };
    unsigned slot = hash & 255;
    put(slot * 8, 2048);    // the slot's table starts right after the header
    put(slot * 8 + 4, 2);   // with two entries
    // The remaining bits pick the entry where the search starts. With two entries of eight bytes
    // the table fills 2048 to 2063, well inside the file, so only the record's position is out of
    // range.
    unsigned first = (hash >> 8) % 2;
    put(2048 + first * 8, hash);              // the key's hash...
    put(2048 + first * 8 + 4, 0xFFFFFF00u);  // ...and a record far outside
    write_file(db("de"), file);
    auto h = Locale::get_handle({"de"});
    EXPECT_EQ(h->maketext("Hello"), "Hello");
    // The damaged catalogue must not end the look-up: the base catalogue is still asked and
    // answers.
    EXPECT_EQ(h->maketext("Base only"), "Base text");
}

}  // namespace
