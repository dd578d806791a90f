/*
 * Builds exceptions through the create functions and checks what they carry, how they render and
 * how their errors, traces and dumps are masked. A successful creation returns the exception
 * without throwing it, so most tests inspect the returned object, while a refused or failed
 * creation throws and is caught. Several tests change state that outlives them, such as the
 * localisation flag, the locale provider and the trace suppressor, and scope guards put it back.
 * The last tests check the helpers for templates, errno names and trace masking on their own.
 */
#include "core/Exception.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/StackTrace.hpp"

using Orvane::Exception;
using Orvane::Json;
using Orvane::PlainError;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Localisation off for the duration of a test.
struct RawStrings {
    // The flag is shared with code outside the test, so it has to be switched back on leaving. The
    // destructor writes true rather than the earlier value, so these guards must not be nested:
    // the inner one would turn localisation on for the rest of the outer one.
    RawStrings() { Exception::LOCALIZE_STRINGS() = false; }
    ~RawStrings() { Exception::LOCALIZE_STRINGS() = true; }
};

// A locale that "translates" by prefixing, in a language other than English.
class GermanLocale : public Orvane::LocaleHandle {
public:
    // Fills the template first and then adds the prefix, so "File [_1] is missing." with "/x"
    // gives "DE: File /x is missing.".
    std::string makevar(std::string_view tmpl, const std::vector<std::string>& args) const override {
        return "DE: " + Orvane::ExceptionMessage::Raw::convert_localized_to_raw(tmpl, args);
    }
    // The base text gets no prefix, so a test can tell from the string alone which of the two
    // methods produced it.
    std::string makethis_base(std::string_view tmpl, const std::vector<std::string>& args) const override {
        return Orvane::ExceptionMessage::Raw::convert_localized_to_raw(tmpl, args);
    }
    // A tag other than English is what makes a message render in both languages in the test that
    // uses this locale.
    std::string get_language_tag() const override { return "de"; }
};

// Declare this before calling set_provider. The provider is then dropped however the test ends,
// including by an exception, and later tests do not render through it.
struct ProviderReset {
    ~ProviderReset() { Orvane::LocaleHandle::set_provider(nullptr); }
};

// A class whose default phrase itself makes an exception: a creation inside
// a creation.
class NestedPhrase : public Exception {
public:
    NestedPhrase() = default;

protected:
    // The inner create is expected to throw, so the return below it only satisfies the signature.
    // The text "inner [_1]" reappears in the report, which is how the test recognises this
    // creation.
    std::optional<Phrase> default_phrase(const Json&) const override {
        Exception::create("Orvane::Exception", "inner [_1]", {"x"});
        return std::nullopt;
    }
};

std::string temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "exc-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and afterwards tmpl holds the real directory name. The caller has to remove the
    // directory.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

}  // namespace

TEST(Exception, RenameErrorRendersItsMetadata) {
    // Only metadata is given and no template, so the text comes from the class's default phrase,
    // filled from these three keys.
    auto e = Exception::create("IO::RenameError", Json{{"oldpath", "/a"}, {"newpath", "/b"}, {"error", ENOENT}});
    EXPECT_EQ(e->get("oldpath"), "/a");
    std::string text = e->to_string_no_id();
    EXPECT_EQ(text, std::string("The system failed to rename “/a” to “/b” because of an error: ") + std::strerror(ENOENT));
    // Class names work both in the short form and with the full "Orvane::Exception" prefix, and
    // intermediate bases count as well as the root.
    EXPECT_TRUE(e->is_a("IOError"));
    EXPECT_TRUE(e->is_a("Orvane::Exception::ErrnoBase"));
    EXPECT_TRUE(e->is_a("Orvane::Exception"));
    EXPECT_FALSE(e->is_a("IO::WriteError"));
    // The pointer has the base type, and a plain throw of the dereferenced object would slice it
    // to Exception. rethrow has to throw the object as its own class for handlers of the subclass
    // to match.
    EXPECT_THROW(e->rethrow(), Exception::IO::RenameError);
}

TEST(Exception, MetadataGivenAsOneListOfPairsBecomesAMapWhereALaterKeyWins) {
    std::vector<Exception::Arg> args;
    // The six elements are read as three pairs. "path" occurs twice, so "/old" is overwritten by
    // "/etc/x" and the phrase is built from the later value.
    args.emplace_back(Json::array({"path", "/old", "error", EACCES, "path", "/etc/x"}));
    auto e = Exception::create_args("IO::WriteError", std::move(args));
    EXPECT_EQ(e->get("path"), "/etc/x");
    EXPECT_EQ(e->to_string_no_id(),
              std::string("The system failed to write to the file “/etc/x” because of an error: ") + std::strerror(EACCES));
}

TEST(Exception, TemplateAndArgumentsAreStoredAndRenderRawWhenLocalisationIsOff) {
    RawStrings raw;
    auto e = Exception::create("Orvane::Exception", "Text [_1] and [_2]", {"x", "y"});
    // The template is stored as the first element, ahead of its arguments, so the placeholder
    // number is also the index into this list.
    EXPECT_EQ(e->mt_args(), (std::vector<std::string>{"Text [_1] and [_2]", "x", "y"}));
    EXPECT_EQ(e->to_string_no_id(), "Text x and y");
    EXPECT_EQ(e->type(), "Orvane::Exception");
    // The argument list is optional.
    EXPECT_EQ(Exception::create("Orvane::Exception", "No arguments")->to_en_string_no_id(), "No arguments");
}

// Covers a space, an empty part at either end, an empty name, a single colon and a part that
// starts with a dash.
TEST(Exception, BadTypeNamesAreRefusedWithPlainErrorsNamingTheType) {
    for (const char* type : {"Bad Name", "A::", "::A", "", "A:B", "A::-x"}) {
        try {
            Exception::create(type);
            ADD_FAILURE() << "accepted " << type;
        } catch (const PlainError& e) {
            // The quotes belong to the search text: for the empty name it looks for a pair of
            // quotes, whereas a bare empty string would be found in any message.
            EXPECT_TRUE(contains(e.what(), std::string("\"") + type + "\"")) << e.what();
        }
    }
}

// A well-formed name with no class behind it is a different case from a malformed one: the error
// is a real exception of the base class, not a PlainError. The text gives the full class name
// although the caller passed the short one.
TEST(Exception, UnknownTypeGivesABaseExceptionNamingTheClass) {
    try {
        Exception::create("No::Such::Kind", Json{{"a", 1}});
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.type(), "Orvane::Exception");
        EXPECT_TRUE(contains(e.to_string(), "Orvane::Exception::No::Such::Kind")) << e.to_string();
    }
}

// Failures inside a creation are the intended error, never the report of a
// creation inside a creation, and they leave the creation marker clear.
TEST(Exception, InternalFailurePathsGiveTheIntendedErrorAndClearTheMarker) {
    // One way to make a creation fail from within, with the kind of error that must come out of
    // it.
    struct Case {
        const char* name;
        std::function<void()> make;
        bool plain;              // a PlainError rather than a base exception
        const char* must_name;   // text the error must hold
    };
    const Case cases[] = {
        {"errno base without message", [] { Exception::create("ErrnoBase", Json{{"error", 2}}); }, false,
         "Orvane::Exception::ErrnoBase"},
        {"io error without message", [] { Exception::create("IOError", Json{{"error", 2}}); }, true,
         "Orvane::Exception::IOError"},
        {"stray plain text",
         [] {
             // An array after the template supplies its arguments. The two strings after that
             // belong nowhere, and the error quotes them joined by a space.
             std::vector<Exception::Arg> args{std::string("Text [_1]"), Json::array({"a"}), std::string("stray"),
                                              std::string("words")};
             Exception::create_args("Orvane::Exception", std::move(args));
         },
         false, "stray words"},
        {"empty template", [] { Exception::create("Orvane::Exception", ""); }, false, "Orvane::Exception"},
    };
    for (const Case& c : cases) {
        std::string text;
        // Records which catch clause ran, since both kinds of error end up as text in the same
        // variable.
        bool was_plain = false;
        try {
            c.make();
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const Exception& e) {
            EXPECT_EQ(e.type(), "Orvane::Exception") << c.name;
            text = e.to_string();
        } catch (const PlainError& e) {
            was_plain = true;
            text = e.what();
        }
        EXPECT_EQ(was_plain, c.plain) << c.name << ": " << text;
        EXPECT_TRUE(contains(text, c.must_name)) << c.name << ": " << text;
        // This wording belongs to the report of nested creations. Its absence shows that building
        // the error object was not itself taken for a forbidden creation inside the failed one.
        EXPECT_FALSE(contains(text, "inside exception creation")) << c.name << ": " << text;
        // The marker is clear again: an ordinary creation works.
        EXPECT_NO_THROW(Exception::create("Orvane::Exception", "after [_1]", {c.name})) << c.name;
    }
}

// The outer creation is still running when default_phrase starts the inner one. The report must
// hold the outer type in quotes, the inner template and a stack trace, so that both sides can be
// found from the text alone.
TEST(Exception, CreationInsideADefaultPhraseIsAPlainErrorNamingBothCreations) {
    Exception::register_type("Test::NestedPhrase", "Orvane::Exception",
                             [] { return std::make_shared<NestedPhrase>(); });
    try {
        Exception::create("Test::NestedPhrase", Json{{"k", "v"}});
        FAIL();
    } catch (const PlainError& e) {
        std::string text = e.what();
        EXPECT_TRUE(contains(text, "inside exception creation")) << text;
        EXPECT_TRUE(contains(text, "\"Test::NestedPhrase\"")) << text;
        EXPECT_TRUE(contains(text, "inner [_1]")) << text;
        EXPECT_TRUE(contains(text, "  at ")) << "no trace in: " << text;
    }
    // Both creations were left by a throw, so this fails if the marker is only cleared on a normal
    // return.
    EXPECT_NO_THROW(Exception::create("Orvane::Exception", "fine"));
}

TEST(Exception, SuppressorGuardsNestAndTracesReturnAfterThem) {
    {
        // The guard works by lifetime: traces stay off until this object is destroyed at the end
        // of the block.
        auto outer = Exception::get_stack_trace_suppressor();
        {
            auto inner = Exception::get_stack_trace_suppressor();
        }
        // The inner guard is gone by now but the outer one still lives. A plain on/off flag would
        // have been reset by the inner guard, and this exception would carry a trace.
        auto e = Exception::create("Orvane::Exception", "quiet");
        EXPECT_FALSE(e->has_trace());
        EXPECT_FALSE(contains(e->longmess(), "  at ")) << e->longmess();
    }
    auto e = Exception::create("Orvane::Exception", "loud");
    EXPECT_TRUE(e->has_trace());
    std::string trace = e->longmess();
    EXPECT_TRUE(contains(trace, "  at ")) << trace;
    // The trace starts at the caller: the machinery's own frames are left out.
    EXPECT_FALSE(contains(trace, "Exception::capture_trace")) << trace;
    EXPECT_FALSE(contains(trace, "Exception::create_args")) << trace;
    // GoogleTest builds the name of a test's class from the suite and test names, so the caller's
    // frame contains this text.
    EXPECT_TRUE(contains(trace, "SuppressorGuardsNest")) << trace;
}

// "longmess" in the metadata steers the trace and is not kept as data. A text replaces the
// captured trace and a false value such as 0 means no trace, and has() no longer finds the key
// afterwards.
TEST(Exception, LongmessMetadataTextBecomesTheTraceAndFalseTakesNone) {
    auto given = Exception::create("Orvane::Exception", "x", {}, Json{{"longmess", "my trace"}});
    EXPECT_EQ(given->longmess(), "my trace");
    EXPECT_FALSE(given->has("longmess"));
    auto none = Exception::create("Orvane::Exception", "x", {}, Json{{"longmess", 0}});
    EXPECT_FALSE(none->has_trace());
}

// Without a template the phrase depends on the metadata, so set() must render it again. With a
// template the arguments were fixed at creation: "[_1]" stays "/one" even though the stored path
// becomes "/two".
TEST(Exception, SetRebuildsADefaultPhraseButNotAnExplicitTemplate) {
    auto phrase = Exception::create("IO::WriteError", Json{{"path", "/one"}, {"error", EIO}});
    std::string before = phrase->to_string_no_id();
    phrase->set("path", "/two");
    EXPECT_TRUE(contains(phrase->to_string_no_id(), "/two")) << phrase->to_string_no_id();
    EXPECT_NE(phrase->to_string_no_id(), before);
    // what() must follow the change too, and not go on returning text rendered before it.
    EXPECT_TRUE(contains(phrase->what(), "/two"));

    auto explicit_text = Exception::create("IO::WriteError", "Could not write [_1].", {"/one"},
                                           Json{{"path", "/one"}, {"error", EIO}});
    explicit_text->set("path", "/two");
    EXPECT_EQ(explicit_text->to_string_no_id(), "Could not write /one.");
    EXPECT_EQ(explicit_text->get("path"), "/two");
}

// Changes to a returned list or map stay with the caller: after the push_back the stored list is
// still [1, 2]. An absent key gives null and does not throw.
TEST(Exception, GetReturnsCopiesThatCannotChangeTheException) {
    auto e = Exception::create("Orvane::Exception", "x", {}, Json{{"list", {1, 2}}, {"map", {{"a", 1}}}});
    Json list = e->get("list");
    list.push_back(3);
    Json map = e->get("map");
    map["b"] = 2;
    EXPECT_EQ(e->get("list"), Json({1, 2}));
    EXPECT_EQ(e->get("map"), Json({{"a", 1}}));
    EXPECT_TRUE(e->get("absent").is_null());
}

TEST(Exception, SensitiveMetadataIsMaskedInTheFullMapAndInDumps) {
    // "Token" sits one level down and starts with a capital, so masking has to go into nested maps
    // and ignore the case of the key.
    auto e = Exception::create("Orvane::Exception", "login failed", {},
                               Json{{"user", "bob"}, {"password", "hunter2"}, {"nested", {{"Token", "abc"}}}});
    Json all = e->get_all_metadata();
    EXPECT_EQ(all["user"], "bob");
    EXPECT_EQ(all["password"], "__MASKED__");
    EXPECT_EQ(all["nested"]["Token"], "__MASKED__");
    // The caller that asks for the value by name still gets it.
    EXPECT_EQ(e->get("password"), "hunter2");
    // The same masking applies to a bare map that never was an exception, and only the sensitive
    // value goes: the code stays readable.
    std::string dump = Orvane::get_string(Json{{"code", 3}, {"password", "hunter2"}});
    EXPECT_FALSE(contains(dump, "hunter2")) << dump;
    EXPECT_TRUE(contains(dump, "\"code\":3")) << dump;
}

TEST(Exception, ANonEnglishMessageRendersTheLocalisedTextFirstThenEnglish) {
    ProviderReset reset;
    Orvane::LocaleHandle::set_provider([] { return std::make_shared<GermanLocale>(); });
    auto e = Exception::create("Orvane::Exception", "File [_1] is missing.", {"/x"});
    EXPECT_EQ(e->to_locale_string_no_id(), "DE: File /x is missing.");
    EXPECT_EQ(e->to_en_string_no_id(), "File /x is missing.");
    EXPECT_EQ(e->to_string_no_id(), "DE: File /x is missing.\nFile /x is missing.");
    // The identifier stands once, before the localised line, and is not repeated for the English
    // one.
    EXPECT_EQ(e->to_string(), "(XID " + e->id() + ") DE: File /x is missing.\nFile /x is missing.");
}

TEST(Exception, AFailingLocaleFallsBackToRawTextAndWarns) {
    std::string dir = temp_dir();
    // Sends the log to the temporary directory. The Logs directory must exist before the warning
    // is written, or there would be no file to read back.
    Orvane::Paths::ScopedTestRoot root(dir);
    std::filesystem::create_directories(Orvane::Paths::root(Orvane::Paths::Root::Logs));
    ProviderReset reset;
    Orvane::LocaleHandle::set_provider([]() -> std::shared_ptr<Orvane::LocaleHandle> {
        throw PlainError("no catalogue for this user");
    });
    auto e = Exception::create("Orvane::Exception", "Value [_1]", {"7"});
    // Rendering runs into the throwing provider and writes a warning to the log. Both may touch
    // errno, and callers often render a message while they still need the old value, so it must
    // come back as EBADF.
    errno = EBADF;
    EXPECT_EQ(e->to_string_no_id(), "Value 7");
    EXPECT_EQ(errno, EBADF);
    std::ifstream log(Orvane::Logger::std_log_file());
    std::stringstream all;
    all << log.rdbuf();
    EXPECT_TRUE(contains(all.str(), "Orvane::ExceptionMessage::Locale")) << all.str();
    EXPECT_TRUE(contains(all.str(), "no catalogue for this user")) << all.str();
    std::filesystem::remove_all(dir);
}

// A map with a non-empty "message" stands for that message. With an empty one there is nothing to
// show, so the whole map is written as JSON instead.
TEST(Exception, GetStringOfPlainTextsMapsAndObjects) {
    EXPECT_EQ(Orvane::get_string(PlainError("just text")), "just text");
    EXPECT_EQ(Orvane::get_string(Json("just text")), "just text");
    EXPECT_EQ(Orvane::get_string(Json{{"message", "from a map"}, {"x", 1}}), "from a map");
    EXPECT_EQ(Orvane::get_string(Json{{"message", ""}, {"x", 1}}), R"({"message":"","x":1})");
    auto e = Exception::create_raw("Timeout", "took too long");
    EXPECT_EQ(Orvane::get_string(*e), "(XID " + e->id() + ") took too long");
    EXPECT_EQ(Orvane::get_string_no_id(*e), "took too long");
    std::string full = e->stringify();
    // Only the beginning is compared, as the full form puts the class and a slash before the usual
    // text and may go on after the message.
    EXPECT_TRUE(full.starts_with("Orvane::Exception::Timeout/(XID " + e->id() + ") took too long")) << full;
    // In a JSON document an exception is its text, whatever its class.
    Json doc{{"failure", *std::static_pointer_cast<Exception::Timeout>(e)}};
    EXPECT_EQ(doc["failure"], e->to_string());
}

TEST(Exception, AuxiliariesFollowTheMessageWithAnIntroLine) {
    auto e = Exception::create_raw("Orvane::Exception", "main failure");
    auto aux = Exception::create_raw("Timeout", "second failure");
    e->add_auxiliary_exception(aux);
    e->add_auxiliary_exception(std::string("third, as text"));
    // The count covers both kinds of auxiliary. The attached exception keeps its identifier even
    // though the main one is rendered without its own, and the plain text has none to show.
    EXPECT_EQ(e->to_en_string_no_id(),
              "main failure\nThe system also encountered 2 additional errors:\n(XID " + aux->id() +
                  ") second failure\nthird, as text");
    ASSERT_EQ(e->get_auxiliary_exceptions().size(), 2u);
}

// An identifier is ten lower-case letters or digits. It stays the same on every call and can be
// replaced, after which the new value shows up in the rendered text.
TEST(Exception, IdentifiersAreRandomFixedAndReplaceable) {
    auto a = Exception::create_raw("Orvane::Exception", "a");
    auto b = Exception::create_raw("Orvane::Exception", "b");
    EXPECT_EQ(a->id().size(), 10u);
    for (char c : a->id()) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c)));
    EXPECT_EQ(a->id(), a->id());
    EXPECT_NE(a->id(), b->id());
    a->set_id("fromchild1");
    EXPECT_EQ(a->to_string(), "(XID fromchild1) a");

    // Two children forked in the same second never share identifiers.
    int fds[2];
    // Both children write to this one pipe. The parent has already made two identifiers, so any
    // generator state in its memory is copied into each child, and without reseeding both would
    // produce the same next identifier.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    for (int i = 0; i < 2; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The newline makes each record 11 bytes long, which the offsets in the parent rely
            // on.
            std::string id = Exception::create_raw("Orvane::Exception", "c")->id() + "\n";
            ssize_t w = ::write(fds[1], id.data(), id.size());
            ::_exit(w == static_cast<ssize_t>(id.size()) ? 0 : 1);
        }
        // Each child is waited for before the next is forked, so both records are in the pipe, one
        // after the other, when the parent reads.
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
    ::close(fds[1]);
    char buf[64] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    // Two records of ten characters and a newline make 22 bytes. The first identifier takes bytes
    // 0 to 9 and the second starts at byte 11.
    ASSERT_EQ(n, 22);
    EXPECT_NE(std::string(buf, 10), std::string(buf + 11, 10));
}

TEST(Exception, SystemCallPhraseWithAndWithoutArguments) {
    // The two arguments are joined with a space into one quoted text, "-t tmpfs". Without the key,
    // as in the second case, the whole "with the arguments" clause drops out.
    auto with = Exception::create("SystemCall", Json{{"name", "mount"}, {"arguments", {"-t", "tmpfs"}}, {"error", EPERM}});
    EXPECT_EQ(with->to_string_no_id(), std::string("The system failed to execute the system call “mount” with the "
                                                   "arguments “-t tmpfs” because of an error: ") +
                                           std::strerror(EPERM));
    auto without = Exception::create("SystemCall", Json{{"name", "sync"}, {"error", EIO}});
    EXPECT_EQ(without->to_string_no_id(),
              std::string("The system failed to execute the system call “sync” because of an error: ") + std::strerror(EIO));
    // A dynamic_cast to a reference throws when the class does not match, so the cast itself
    // checks that SystemCall derives from ErrnoBase.
    auto& errno_base = dynamic_cast<const Exception::ErrnoBase&>(*without);
    EXPECT_EQ(errno_base.error_name(), "EIO");
    EXPECT_EQ(errno_base.error(), EIO);
}

// Every class that carries `error` hands it back unchanged.
TEST(Exception, ClassesCarryingAnErrorAnswerItUnchanged) {
    // The three classes hold "error" as different kinds of value: a text, a JSON object and an
    // errno number. None may be converted on the way out.
    auto module = Exception::create("ModuleLoadError", Json{{"module", "Orvane::Nothing"}, {"error", "not found"}});
    EXPECT_EQ(dynamic_cast<const Exception::ModuleLoadError&>(*module).error(), "not found");
    Json reader_error = {{"offset", 3}, {"text", "unexpected end"}};
    auto json = Exception::create("JSONParseError", Json{{"error", reader_error}, {"path", nullptr}, {"data", "[1,"}});
    EXPECT_EQ(dynamic_cast<const Exception::JSONParseError&>(*json).error(), reader_error);
    auto io = Exception::create("IO::WriteError", Json{{"path", "/x"}, {"error", ENOSPC}});
    EXPECT_EQ(dynamic_cast<const Exception::IOError&>(*io).error(), ENOSPC);
}

TEST(Exception, DnsErrorResponseNamesCodeNameAndType) {
    // Response code 3 is NXDOMAIN and record type 28 is AAAA. The phrase gives the code's name and
    // number but only the name of the type.
    auto e = Exception::create("DNS::ErrorResponse", Json{{"result", {{"rcode", 3}, {"qname", "x.example"}, {"qtype", 28}}}});
    EXPECT_EQ(e->to_string_no_id(), "The DNS query returned the error “NXDOMAIN” (3) for “x.example” (AAAA).");
    EXPECT_EQ(dynamic_cast<const Exception::DNS::ErrorResponse&>(*e).get_rcode_string(), "NXDOMAIN");
}

// Numbers are read whole, so "[_12]" is the twelfth argument and not the first followed by a 2. A
// placeholder with no matching argument becomes empty, and so do "[_0]" and a number too large for
// an integer. Other bracket forms stay as written, except "[numf,_2]", which yields the bare
// argument.
TEST(ExceptionMessage, ConvertLocalizedToRawReplacesPlaceholdersOnly) {
    using R = Orvane::ExceptionMessage::Raw;
    struct Case {
        const char* tmpl;
        std::vector<std::string> args;
        const char* want;
    };
    const Case cases[] = {
        {"[_1] of [numf,_2] [quant,_2,file,files]", {"a", "3"}, "a of 3 [quant,_2,file,files]"},
        {"[_12]!", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "twelve"}, "twelve!"},
        {"[_3] missing", {"a"}, " missing"},
        {"[_0] and [_1]", {"a"}, " and a"},
        {"~[_1] [a_b,_1] [plain]", {"v"}, "~v [a_b,_1] [plain]"},
        {"[_99999999999999999999]", {"a"}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(R::convert_localized_to_raw(c.tmpl, c.args), c.want) << c.tmpl;
}

TEST(Errno, NamesComeFromTheCLibraryAndTheLastSortedNameWins) {
    using Orvane::Errno::get_name_for_errno_number;
    // Some numbers have two names on Linux: 11 is both EAGAIN and EWOULDBLOCK, and the one that
    // sorts last is returned. The same rule picks EOPNOTSUPP over ENOTSUP and EDEADLOCK over
    // EDEADLK.
    const std::pair<int, const char*> cases[] = {
        {2, "ENOENT"}, {11, "EWOULDBLOCK"}, {95, "EOPNOTSUPP"}, {35, "EDEADLOCK"}, {13, "EACCES"}, {110, "ETIMEDOUT"}};
    for (auto [number, name] : cases) EXPECT_EQ(get_name_for_errno_number(number), name) << number;
    EXPECT_EQ(get_name_for_errno_number(99999), std::nullopt);
    // Digits in a string count as a number, and other text merely has no name. Null and the empty
    // string are treated as a caller's mistake and throw.
    EXPECT_EQ(get_name_for_errno_number(Json("2")), "ENOENT");
    EXPECT_EQ(get_name_for_errno_number(Json("two")), std::nullopt);
    EXPECT_THROW(get_name_for_errno_number(Json()), PlainError);
    EXPECT_THROW(get_name_for_errno_number(Json("")), PlainError);
}

// One sensitive key or function name masks the frame's whole argument list, not just the value
// beside it. The function name and the address after the list survive, so the trace stays usable.
// In "set_password" the word is enough to trigger it, while the "Passwordless" frame, with no
// arguments, is left alone.
TEST(StackTrace, OnlyFramesWithSensitiveKeysOrFunctionsAreMasked) {
    const std::pair<const char*, const char*> cases[] = {
        {"  at Orvane::Foo::bar('user', 'password', 'hunter2') [x+0x1]", "  at Orvane::Foo::bar(__MASKED__) [x+0x1]"},
        {"  at Orvane::Foo::bar(\"token\", \"abc\") [x+0x1]", "  at Orvane::Foo::bar(__MASKED__) [x+0x1]"},
        {"  at Orvane::Foo::bar('user', 'bob') [x+0x1]", "  at Orvane::Foo::bar('user', 'bob') [x+0x1]"},
        {"\tOrvane::Auth::check(alice, s3cret)", "\tOrvane::Auth::check(__MASKED__)"},
        {"  at Orvane::Accounts::set_password(alice, s3cret) [y+0x2]", "  at Orvane::Accounts::set_password(__MASKED__) [y+0x2]"},
        {"  at Orvane::Passwordless::list() [z+0x3]", "  at Orvane::Passwordless::list() [z+0x3]"},
    };
    std::string trace, want;
    for (auto [in, out] : cases) {
        EXPECT_EQ(Orvane::StackTrace::sanitize_longmess(in), out) << in;
        // The same lines are joined into one trace, so a frame that needs masking must not affect
        // the ordinary frames around it.
        trace += std::string(in) + "\n";
        want += std::string(out) + "\n";
    }
    // Whole traces: each line on its own.
    EXPECT_EQ(Orvane::StackTrace::sanitize_longmess(trace), want);
}
