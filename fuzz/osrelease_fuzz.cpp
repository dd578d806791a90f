// The os-release reader: any text gives the three fields (each without
// white space once cut), and the detection from them either succeeds or is
// refused with the project's own error; split_fields reads join_fields back.
#include "FuzzSupport.hpp"
#include "os/SysBootstrap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    namespace SB = Orvane::OS::SysBootstrap;
    const std::string_view text = text_of(data, size);
    const SB::Release release = SB::parse_os_release(text);
    for (const auto* field : {&release.id, &release.version_id, &release.version}) {
        if (!*field) continue;
        require((*field)->find_first_of(" \t\n") == std::string::npos,
                "a value is cut at white space");
    }
    (void)SB::unquote(text);
    Orvane::OS::Info info;
    if (accepted([&] { info = SB::info_from_release(release); })) {
        if (const auto back = SB::split_fields(SB::join_fields(info))) {
            require(*back == info, "split_fields reads join_fields back");
        }
    }
    if (const auto fields = SB::split_fields(text)) {
        require(SB::join_fields(*fields) == text, "join_fields rebuilds an accepted text");
    }
    return 0;
}
