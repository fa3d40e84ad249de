/*
 * Reads the TXT line that a signer prints and has two independent verifiers check a signed message
 * against that key. Both get the message as process input, and verdict() turns their outcome into
 * a status. The Python one takes the joined key as an argument; the opendkim one looks it up in
 * DNS, so it runs under a small name server that is given the record.
 */
#include "dkim_judges/judges.hpp"

#include <unistd.h>

#include <fstream>
#include <regex>

#include "rig/process.hpp"

namespace dkimjudge {
namespace {

// A judge that could not be run and one that rejected the message both fail, but with different
// texts; the second carries the exit status and all output.
base::Status verdict(const std::string& judge, const base::Result<rig::ProcessOutput>& run) {
    if (!run) return base::Fail(base::Wrap(judge, run.error()));
    if (run->exitStatus != 0) {
        return base::Fail(judge + " did not verify (status " + std::to_string(run->exitStatus) + "): " + run->out +
                          run->err);
    }
    return {};
}

}  // namespace

std::string KeyRecord::Text() const {
    std::string text;
    // Joined with nothing between: "p=AB" and "CD" give "p=ABCD". A single TXT string holds at
    // most 255 bytes, so long keys arrive in pieces.
    for (const std::string& s : strings) text += s;
    return text;
}

base::Result<KeyRecord> ParseKeyRecord(std::string_view line) {
    const std::string text(line);
    std::smatch head;
    // The whole line must match. A repeated group keeps only its last match, hence the second pass
    // over the strings below.
    if (!std::regex_search(text, head, std::regex(R"(^(\S+)\. IN TXT( "[^"]*")+\n?$)"))) {
        return base::Fail("not a TXT record line: " + text);
    }
    KeyRecord record{head[1].str(), {}};
    const std::string rest = text.substr(head[1].length());
    const std::regex quoted("\"([^\"]*)\"");
    for (std::sregex_iterator it(rest.begin(), rest.end(), quoted), end; it != end; ++it) {
        record.strings.push_back((*it)[1].str());
    }
    return record;
}

base::Status PythonDkimVerifies(std::string_view message, const KeyRecord& record) {
    rig::ProcessOptions options;
    options.input = message;
    return verdict("python3-dkim", rig::RunProcess({JUDGE_PYTHON, JUDGE_VERIFY_DKIM, record.name, record.Text()}, options));
}

base::Status OpendkimVerifies(std::string_view message, const KeyRecord& record, const std::string& workDir) {
    // A loopback address of this process's own, on the port resolv.conf requires.
    const pid_t pid = ::getpid();
    // Takes the low 16 bits of the process id: 4660 is 0x1234 and gives 127.53.18.52. Test
    // processes running side by side thus rarely share an address.
    const std::string nameServer = "127.53." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff);
    const std::string resolvConf = workDir + "/resolv.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the judge starts.
    std::ofstream(resolvConf) << "nameserver " << nameServer << "\noptions attempts:1\n";
    std::vector<std::string> argv = {JUDGE_PYTHON, JUDGE_NAME_SERVER};
    for (const std::string& s : record.strings) argv.push_back("--txt=" + record.name + "=" + s);
    argv.insert(argv.end(), {nameServer, "--", "/bin/sh", JUDGE_PRIVATE_RESOLV_CONF, resolvConf,
                             "/usr/sbin/opendkim-testmsg"});
    rig::ProcessOptions options;
    options.input = message;
    auto run = rig::RunProcess(argv, options);
    // The tool writes nothing when the signature holds (its manual page): any output is a
    // failure, whatever the status. It also refuses, as a syntax error, a message without
    // a Date field.
    if (run && run->exitStatus == 0 && !(run->out.empty() && run->err.empty())) run->exitStatus = 1;
    return verdict("opendkim-testmsg", run);
}

}  // namespace dkimjudge
