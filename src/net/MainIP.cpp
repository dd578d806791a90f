#include "net/MainIP.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "config/ConfigFiles.hpp"
#include "config/GlobalCache.hpp"
#include "config/LoadWwwAcctConf.hpp"
#include "core/Logger.hpp"
#include "core/Paths.hpp"
#include "core/Regex.hpp"
#include "core/Text.hpp"
#include "util/StringFunc.hpp"
#include "files/LoadFile.hpp"
#include "net/IPLocal.hpp"
#include "net/IPLoopback.hpp"
#include "net/NAT.hpp"
#include "process/CachedCommand.hpp"
#include "util/ValidateIP.hpp"

namespace Orvane::DIp::MainIP {
namespace {

namespace V = Orvane::Validate::IP::v4;
namespace WA = Orvane::Config::LoadWwwAcctConf;

struct State {
    std::string main_ip;
    std::string main_server_ip;
    std::optional<std::string> product_dir, sbin_dir;
};
State& state() {
    static State s;
    return s;
}

std::string tool_path() { return default_sbin_dir() + "/" + std::string(IP_TOOL); }
bool tool_is_executable() {
    struct stat st {};
    const std::string path = tool_path();
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct AccountsConf {
    std::string addr, ethdev;
};
AccountsConf accounts_conf() {
    AccountsConf c;
    if (auto conf = WA::loadwwwacctconf()) {
        auto text = [&](const char* key) {
            auto it = conf->find(key);
            return it != conf->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        c.addr = StringFunc::Trim::ws_trim(text("ADDR"));
        c.ethdev = StringFunc::Trim::ws_trim(text("ETHDEV"));
    }
    return c;
}

// How long the tool's cached output may be trusted: 12 hours, but never
// from before the accounts configuration last changed (with a minute's
// margin for a change within the same second), and at least one second.
double cache_age() {
    struct stat st {};
    const std::string conf = WA::wwwacctconf();
    if (::stat(conf.c_str(), &st) != 0) return 1;
    double since = static_cast<double>(std::time(nullptr) - st.st_mtime);
    double age = since < MAX_CACHE_AGE ? since - 60 : MAX_CACHE_AGE;
    return std::max(age, 1.0);
}

std::vector<std::string> tool_args(const std::string& device) {
    std::vector<std::string> args = IP_TOOL_ARGS;
    if (!device.empty()) args.push_back(device);
    return args;
}

std::string remember(std::string ip) { return state().main_server_ip = std::move(ip); }

}  // namespace

std::string default_product_dir(std::optional<std::string> dir) {
    if (dir) state().product_dir = std::move(dir);
    return state().product_dir ? *state().product_dir : Paths::root(Paths::Root::Var);
}
std::string default_conf_dir(std::optional<std::string> dir) { return WA::default_conf_dir(std::move(dir)); }
std::string default_sbin_dir(std::optional<std::string> dir) {
    if (dir) state().sbin_dir = std::move(dir);
    return state().sbin_dir ? *state().sbin_dir : Paths::root(Paths::Root::Sbin);
}

std::optional<std::string> first_valid_address(std::string_view output) {
    static const Regex inet(R"(^\s*inet\s+(\d{1,3}(?:\.\d{1,3}){3})(?:/|\s|$))");
    for (const auto& line : Text::split(output, '\n')) {
        auto m = inet.search(line);
        if (!m) continue;
        std::string ip(m->group(1));
        if (V::is_valid_ipv4(ip) && !IP::Loopback::is_loopback(ip)) return ip;
    }
    return std::nullopt;
}

std::string getmainserverip() {
    State& s = state();
    if (!s.main_server_ip.empty()) return s.main_server_ip;

    if (auto fixed = LoadFile::loadfile(default_product_dir() + "/" + ConfigFiles::MAIN_IP_FILE_NAME)) {
        std::string ip = StringFunc::Trim::ws_trim(*fixed);
        if (V::is_valid_ipv4(ip)) return remember(ip);
    }

    const AccountsConf conf = accounts_conf();
    if (!tool_is_executable()) {
        if (!conf.addr.empty()) return conf.addr;
        Debug::log_die(fmt::format("The IP-configuration tool “{}” is missing from “{}”, and no main IP is configured.",
                                   IP_TOOL, default_sbin_dir()));
    }

    const std::string tool = tool_path();
    std::vector<std::string> command{tool};
    for (auto& a : tool_args(conf.ethdev)) command.push_back(std::move(a));
    if (auto out = GlobalCache::cachedmcommand(std::string(GLOBAL_CACHE_NAME), cache_age(), command))
        if (auto ip = first_valid_address(*out)) return remember(*ip);
    if (auto out = CachedCommand::noncachedcommand(tool, tool_args(conf.ethdev)))
        if (auto ip = first_valid_address(*out)) return remember(*ip);
    if (!conf.ethdev.empty()) {
        if (auto out = CachedCommand::noncachedcommand(tool, tool_args("")))
            if (auto ip = first_valid_address(*out)) return remember(*ip);
        Debug::log_warn(fmt::format("No IPv4 address was found on the device “{}” nor on any other.", conf.ethdev));
    } else {
        Debug::log_warn("No IPv4 address was found on this server.");
    }
    return std::string(FALLBACK_MAIN_IP);
}

std::string getpublicmainserverip() { return NAT::get_public_ip(getmainserverip()); }

std::optional<std::string> getmainip() {
    State& s = state();
    if (!s.main_ip.empty()) return s.main_ip;
    const AccountsConf conf = accounts_conf();
    const bool tool = tool_is_executable();
    std::optional<std::string> candidate;
    if (!conf.addr.empty()) {
        if (!V::is_valid_ipv4(conf.addr)) {
            // Nobody's main IP: answered as configured, but never kept.
            if (!tool) return conf.addr;
            return s.main_ip = getmainserverip();
        }
        if (!tool) return s.main_ip = conf.addr;
        candidate = conf.addr;
    }
    if (!tool) {
        Debug::log_warn(fmt::format("The IP-configuration tool “{}” is missing from “{}”.", IP_TOOL, default_sbin_dir()));
        return std::nullopt;
    }
    if (candidate && IP::Bound::ipv4_is_bound(*candidate)) return s.main_ip = *candidate;
    return s.main_ip = getmainserverip();
}

void clearcache() {
    state().main_ip.clear();
    state().main_server_ip.clear();
}

}  // namespace Orvane::DIp::MainIP
