/*
 * Tests a configuration against the machine it is to run on, before anything is served from it.
 * preflight runs its checks in turn: listening addresses, TLS files, state directory, control
 * modules, line ports and snapshot addresses. They share one list of findings, to which each check
 * appends, and a fatal finding in one does not keep the next from running, so a single pass can
 * report several problems. Much of the evidence comes from trying the real operation, such as
 * binding or opening, so the answers hold for the user the process runs as at that moment.
 */
#include "preflight.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/files.hpp"
#include "core/store.hpp"
#include "families.hpp"
#include "module.hpp"
#include "snapshot/fetch.hpp"

namespace ptzd {

// A warning about line.port in ptzd.toml reads "ptzd.toml: line.port: warning: ...". The key is
// left out when empty, and a fatal finding carries no label.
std::string to_string(const std::string& path, const Finding& finding) {
    return path + ": " + (finding.key.empty() ? "" : finding.key + ": ") + (finding.fatal ? "" : "warning: ") +
           finding.text;
}

namespace {

using Findings = std::vector<Finding>;

std::string error_text(int error) { return std::strerror(error); }

// The address to bind, as the listener binds it.
union Address {
    // One piece of storage for both families. sa_family can be read through any whichever member
    // was filled, and bind takes the address the same way.
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// Gives at most one finding for a listener, because the first reason found ends the check.
void check_listener(const Config& config, bool checking, const ListenerConfig& listener, Findings& out) {
    const std::string& key = listener.key;
    const std::string quoted = "\"" + listener.address + "\"";
    const std::string& host = listener.host;
    const int port = listener.port;
    Address address{};
    socklen_t size = 0;
    bool loopback = false;
    // inet_pton takes numeric addresses only, so a host name such as "localhost" falls through to
    // the finding about the form.
    if (inet_pton(AF_INET, host.c_str(), &address.v4.sin_addr) == 1) {
        address.v4.sin_family = AF_INET;
        address.v4.sin_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof address.v4;
        loopback = (ntohl(address.v4.sin_addr.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, host.c_str(), &address.v6.sin6_addr) == 1) {
        address.v6.sin6_family = AF_INET6;
        address.v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof address.v6;
        loopback = IN6_IS_ADDR_LOOPBACK(&address.v6.sin6_addr);
    } else {
        out.push_back({true, key, quoted + ": " + listen_form});
        return;
    }
    // Decided before any socket is made, so an address open to other machines is refused without
    // users even if the bind would succeed.
    if (config.users.empty() && !loopback) {
        out.push_back({true, key, quoted + ": with no [[user]] configured ptzd serves this machine only; "
                                  "listen on 127.0.0.1 or [::1], or configure a user to serve other addresses"});
        return;
    }
    // A trial bind as the user ptzd serves as: the kernel's own answer on
    // the port's privilege, the address and a port taken.
    const int fd = socket(address.any.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        out.push_back({true, key, quoted + ": " + error_text(errno)});
        return;
    }
    const int on = 1;
    // Without this option, connections lingering from an earlier run could make the port look
    // taken. A socket still listening on it is reported all the same.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.any.sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    const int bound = bind(fd, &address.any, size);
    // Saved at once, because close may overwrite errno.
    const int error = errno;
    close(fd);
    if (bound == 0) return;
    // EACCES on a port of 1024 or above has some other cause, so it goes to the general message at
    // the end, without the advice on privileges.
    if (error == EACCES && port < 1024) {
        out.push_back({true, key, quoted + ": port " + std::to_string(port) + " is below 1024, and ptzd runs as " +
                                           running_as() + " without CAP_NET_BIND_SERVICE: listen on a port of 1024 "
                                           "or above (8443, say), or give the unit "
                                           "AmbientCapabilities=CAP_NET_BIND_SERVICE"});
    } else if (error == EADDRNOTAVAIL) {
        out.push_back({true, key, quoted + ": " + host + " is not an address of this machine"});
    } else if (error == EADDRINUSE) {
        // Fatal when ptzd is really starting, but only a warning when checking, since a ptzd
        // already running may be what holds the port. This is the only use made of checking.
        out.push_back({!checking, key, quoted + ": the port is in use (by another ptzd, or another service)"});
    } else {
        out.push_back({true, key, quoted + ": cannot listen there: " + error_text(error)});
    }
}

void check_listen(const Config& config, bool checking, const std::vector<std::string>& own_listen, Findings& out) {
    // Own addresses are matched by their configured text, so one that is spelled differently still
    // goes through the trial bind.
    for (const ListenerConfig& listener : config.http.listeners) {
        // An address this very ptzd listens on (a reload): bound, and its own.
        if (std::find(own_listen.begin(), own_listen.end(), listener.address) != own_listen.end()) continue;
        check_listener(config, checking, listener, out);
    }
}

// The file, opened as ptzd will open it (never waiting on a FIFO); a
// reason naming the file when it cannot be.
bool readable(const std::string& key, const std::string& path, struct stat& st, Findings& out) {
    // st is meant for the caller only when the result is true; it then describes the very file
    // that was opened.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        std::string text = path + ": " + (error == ENOENT ? "no such file" : error_text(error));
        // stat needs no read permission on the file itself, so the mode and owner can often be
        // named even though the open was refused.
        if (error == EACCES && stat(path.c_str(), &st) == 0) {
            text += " (" + mode_and_owner(st) + "; ptzd runs as " + running_as() + ")";
        }
        out.push_back({true, key, text});
        return false;
    }
    // Opening a directory for reading succeeds, so a successful open alone does not prove there is
    // a file to read.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) out.push_back({true, key, path + ": not a regular file"});
    return regular;
}

// One deleter for all three OpenSSL types: the overload is chosen by pointer type, so each
// unique_ptr below frees its object with the matching function.
struct Closer {
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// No passphrase prompt on a terminal that is not there: a key under a
// passphrase is not one ptzd can use.
int no_passphrase(char*, int, int, void*) { return 0; }

void check_tls_pair(const ListenerConfig& listener, Findings& out) {
    const std::string& certificate_path = listener.tls_certificate;
    const std::string& key_path = listener.tls_key;
    const std::string certificate_key = listener.tls_table + ".certificate";
    const std::string key_key = listener.tls_table + ".key";
    struct stat certificate_stat {};
    struct stat key_stat {};
    // Both files are looked at before anything returns, so one run reports problems with each of
    // them.
    const bool have_certificate = readable(certificate_key, certificate_path, certificate_stat, out);
    const bool have_key = readable(key_key, key_path, key_stat, out);
    // A certificate where the key belongs (the two swapped, most likely):
    // said so, rather than asking to guard a certificate as a key.
    bool certificate_as_key = false;
    if (have_key) {
        std::unique_ptr<BIO, Closer> named_key(BIO_new_file(key_path.c_str(), "r"));
        std::unique_ptr<X509, Closer> certificate_there(
            named_key ? PEM_read_bio_X509(named_key.get(), nullptr, no_passphrase, nullptr) : nullptr);
        // Finding no certificate in the key file is the normal case, yet it leaves an error in
        // OpenSSL's queue for this thread, which later calls could mistake for their own.
        ERR_clear_error();
        certificate_as_key = certificate_there != nullptr;
        if (certificate_as_key) {
            out.push_back({true, key_key, key_path + " holds a certificate, not a private key: " + key_key +
                                             " names the key file and " + certificate_key + " the certificate (swapped?)"});
        }
    }
    if (have_key && !certificate_as_key && (read_by_others(key_stat) || written_by_others(key_stat))) {
        out.push_back({true, key_key, key_path + ": others may read or change the private key (" +
                                            mode_and_owner(key_stat) + "): chown root:" + group_name(getegid()) +
                                            " " + key_path + "; chmod 640 " + key_path});
    }
    // The checks below need both files, and whichever could not be opened has already been
    // reported by readable.
    if (!have_certificate || !have_key) return;
    std::unique_ptr<BIO, Closer> certificate_file(BIO_new_file(certificate_path.c_str(), "r"));
    // Reads the first certificate in the file, so in a chain file the server's own must come first
    // to be matched against the key.
    std::unique_ptr<X509, Closer> certificate(
        certificate_file ? PEM_read_bio_X509(certificate_file.get(), nullptr, no_passphrase, nullptr) : nullptr);
    // Opened anew, because the probe above has read through its own handle; this one starts at the
    // top of the file.
    std::unique_ptr<BIO, Closer> key_file(BIO_new_file(key_path.c_str(), "r"));
    std::unique_ptr<EVP_PKEY, Closer> key(
        key_file ? PEM_read_bio_PrivateKey(key_file.get(), nullptr, no_passphrase, nullptr) : nullptr);
    if (!certificate) {
        out.push_back({true, certificate_key, certificate_path + ": not a PEM certificate"});
    }
    // A swapped certificate has already been reported above, so it is not also called a bad key.
    if (!key && !certificate_as_key) {
        out.push_back({true, key_key, key_path + ": not a PEM private key without a passphrase"});
    }
    // Compares the public half of the key with the one in the certificate. Both must have been
    // parsed first, so a bad file does not also produce a mismatch finding.
    if (certificate && key && X509_check_private_key(certificate.get(), key.get()) != 1) {
        out.push_back({true, key_key, key_path + " is not the key of the certificate " +
                                            certificate_path + " (swapped, or from another pair?)"});
    }
    ERR_clear_error();  // what the library noted is said above, in our words
}

// Each TLS table once, however many addresses share it.
void check_tls(const Config& config, Findings& out) {
    std::vector<std::string> checked;
    for (const ListenerConfig& listener : config.http.listeners) {
        // A listener without TLS has no files to look at, and neither has one with no key named.
        if (!listener.tls() || listener.tls_key.empty()) continue;
        if (std::find(checked.begin(), checked.end(), listener.tls_table) != checked.end()) continue;
        checked.push_back(listener.tls_table);
        check_tls_pair(listener, out);
    }
}

// With no state directory configured there is nothing to check. A problem with the directory
// itself ends the check, since the files in it are worth testing only once it can be used.
void check_state(const Config& config, Findings& out) {
    if (config.state_dir.empty()) return;
    const std::string& dir = config.state_dir;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        const int error = errno;
        const auto slash = dir.find_last_of('/');
        // "/var/lib/ptzd" gives "/var/lib", "/ptzd" gives "/", and a bare "ptzd" gives the working
        // directory.
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        // Creating an entry takes both write and search permission on the parent. Any error other
        // than ENOENT skips this test and is reported as it is.
        if (error == ENOENT && access(parent.c_str(), W_OK | X_OK) == 0) return;  // the start makes it
        const int parent_error = errno;  // before anything else sets it
        const std::string why = parent_error == ENOENT ? parent + " does not exist either" : error_text(parent_error);
        out.push_back({true, "state_dir", dir + (error == ENOENT ? " does not exist, and ptzd, running as " +
                                                                       running_as() + ", cannot make it in " +
                                                                       parent + " (" + why + ")"
                                                                 : ": " + error_text(error)) +
                                              ": mkdir -p -m 700 " + dir + "; chown " + running_as() + " " + dir});
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        out.push_back({true, "state_dir", dir + " is not a directory"});
        return;
    }
    // All three are needed: reading to list the directory, writing to create files in it, and
    // searching to reach them by name.
    if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
        out.push_back({true, "state_dir", dir + ": ptzd, running as " + running_as() + ", may not write it (" +
                                              mode_and_owner(st) + "): chown " + running_as() + " " + dir});
        return;
    }
    // A file ptzd cannot read holds names a person gave: ptzd must not
    // start afresh and write over it.
    for (const CameraConfig& camera : config.cameras) {
        const std::string path = dir + "/" + state_file(config, camera.line, camera.address);
        struct stat file {};
        // A file that does not exist is fine, as nothing has been saved for that camera yet. lstat
        // does not follow links, so a link pointing nowhere still counts as present and is
        // reported when the open fails.
        if (lstat(path.c_str(), &file) != 0) continue;
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            continue;
        }
        std::string text = path;
        text += " belongs to " + user_name(file.st_uid) + " and ptzd, running as " + running_as() +
                ", cannot read it (" + error_text(errno) + "); it holds camera " + std::to_string(camera.address);
        text += "'s preset names and is not written over: chown " + running_as() + " ";
        text += path;
        out.push_back({true, "state_dir", text});
    }
}

// Every directory from the module's up to /: none that another may write
// (a sticky one, such as /tmp, keeps others from renaming what is ours).
// False when one may.
bool check_module_path(const std::string& path, Findings& out) {
    char resolved[PATH_MAX];
    // Symbolic links are resolved first, so the walk covers the directories that really hold the
    // module and not those of a link to it.
    if (realpath(path.c_str(), resolved) == nullptr) return true;  // the load says why
    std::string at = resolved;
    struct stat st {};
    // The file itself faces a stricter test than its directories: it must also belong to root or
    // to the user ptzd runs as.
    if (stat(at.c_str(), &st) == 0 && (written_by_others(st) || !owned_by_root_or_us(st))) {
        out.push_back({true, "line.module", at + ": others may change the module ptzd loads (" + mode_and_owner(st) +
                                                "): chown root:root " + at + "; chmod 644 " + at});
        return false;
    }
    // Cuts one name off per pass: /usr/lib/x.so leads to /usr/lib, /usr and finally "/", which is
    // tested as well before its length of 1 ends the loop. The first directory at fault ends the
    // walk.
    while (at.size() > 1) {
        const auto slash = at.find_last_of('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
        if (stat(at.c_str(), &st) != 0) return true;
        if (written_by_others(st) && (st.st_mode & S_ISVTX) == 0) {
            std::string text = at;
            text += ", on the way to the module " + std::string(resolved) + ", may be written by others (" +
                    mode_and_owner(st) + "): chmod go-w ";
            text += at;
            out.push_back({true, "line.module", text});
            return false;
        }
    }
    return true;
}

// The key a finding of a line names: "line.port" for the one line,
// "line[2].port" for the second of several.
std::string line_key(const Config& config, std::size_t line, const char* key) {
    // Lines are numbered from 1 in messages, while the index counts from 0.
    if (config.lines.size() == 1) return std::string("line.") + key;
    return "line[" + std::to_string(line + 1) + "]." + key;
}

void check_module(const Config& config, Findings& out) {
    for (std::size_t i = 0; i < config.lines.size(); ++i) {
        const LineConfig& line = config.lines[i];
        // check_module_path knows nothing of lines and uses the plain key "line.module".
        // Remembering where this line's findings begin lets them be renamed afterwards, to
        // "line[2].module" for the second of several.
        const std::size_t before = out.size();
        // A module named in the configuration has its path checked before loading, so one that
        // others could change is never loaded here.
        if (!line.module.empty() && !check_module_path(line.module, out)) {
            for (std::size_t f = before; f < out.size(); ++f) out[f].key = line_key(config, i, "module");
            continue;  // not loaded from there
        }
        host::Module module;
        std::string error;
        if (!host::load_module(line.module, module, error)) {
            out.push_back({true, line_key(config, i, "module"), error});
            continue;
        }
        // With no module named, the path is known only once the loader has picked one, so its
        // check has to follow the load.
        if (line.module.empty()) check_module_path(module.path, out);
        ptz_module_info info{};
        module.get_module_info(&info);
        // Loading is not enough: the module must also describe itself as belonging to a family the
        // host knows, otherwise error says why.
        if (host::family_of(info, error) == nullptr) {
            out.push_back({true, line_key(config, i, "module"), module.path + ": " + error});
        }
        // The module was loaded only to be questioned, so it is released again before the next
        // line; info is not used after this.
        host::unload_module(module);
        for (std::size_t f = before; f < out.size(); ++f) out[f].key = line_key(config, i, "module");
    }
}

void check_port(const Config& config, Findings& out) {
    // The device behind each name: a by-id link and the node it names, or
    // two links to one node, are one port, which one line alone may drive.
    std::map<std::string, std::size_t> devices;  // device -> the first line on it
    for (std::size_t i = 0; i < config.lines.size(); ++i) {
        const std::string& port = config.lines[i].port;
        if (port.empty()) continue;
        struct stat st {};
        char resolved[PATH_MAX];
        // stat follows links, so a by-id link and the node behind it report the same device
        // number.
        if (stat(port.c_str(), &st) == 0) {
            // A character device is identified by its number. Other paths have none of use here,
            // so they are compared by resolved path, or by the text as configured if that fails.
            const std::string device = S_ISCHR(st.st_mode) ? "rdev " + std::to_string(st.st_rdev)
                                       : realpath(port.c_str(), resolved) ? std::string(resolved) : port;
            // emplace keeps an existing entry, so first always leads to the earliest line on the
            // device, which the message names.
            const auto [first, fresh] = devices.emplace(device, i);
            if (!fresh) {
                const std::string& other = config.lines[first->second].port;
                std::string text = port + " is the device ";
                text += line_key(config, first->second, "port");
                text += " names (" + other + "): one port drives one line; give this line its own port, or put its "
                        "cameras on that line";
                out.push_back({true, line_key(config, i, "port"), text});
                // The line that named the device first gets the permission test, so it is not
                // repeated for this one.
                continue;
            }
        }
        if (stat(port.c_str(), &st) != 0) {
            // A missing port is not fatal, since ptzd starts without it and waits; an adapter may
            // be plugged in later.
            out.push_back({false, line_key(config, i, "port"), port + ": " + error_text(errno) +
                                                                  "; ptzd starts and waits for it"});
        } else if (access(port.c_str(), R_OK | W_OK) != 0) {
            // A group of its own (dialout): join it. A pseudo-terminal, or
            // a device of group root, is its owner's: that group grants
            // nothing, so the device's owner or a udev rule must.
            char where[PATH_MAX];
            // Pseudo-terminals are told apart by their resolved place under /dev/pts/, so a link
            // to one is recognised too.
            const bool pty = realpath(port.c_str(), where) != nullptr && std::string(where).rfind("/dev/pts/", 0) == 0;
            const std::string fix =
                pty ? "a pseudo-terminal is its opener's: run ptzd as " + user_name(st.st_uid) + ", or chown " +
                          running_as() + " " + port
                : st.st_gid == 0 ? "the device is root's alone: give it a group ptzd's user is in with a udev rule "
                                   "(GROUP=\"dialout\", MODE=\"0660\") and add the user to that group"
                                 : "add the user to the group " + group_name(st.st_gid);
            std::string text = port + ": ptzd, running as " + running_as();
            text += ", may not open it (" + mode_and_owner(st) + "): ";
            text += fix + "; ptzd starts and waits for it";
            out.push_back({false, line_key(config, i, "port"), text});
        }
    }
}

// A picture address ptzd will not fetch (https://, rtsp://, a broken
// one) is said at the check and the start, in the snapshot room's words:
// the camera then shows no picture, and all else runs.
void check_snapshots(const Config& config, Findings& out) {
    for (const CameraConfig& camera : config.cameras) {
        if (camera.snapshot_uri.empty()) continue;
        std::string error;
        // Only the verdict matters here: the parsed result is dropped and error holds the reason
        // on failure.
        if (snapshot::parse_source(camera.snapshot_uri, error)) continue;
        // Cuts the reason's own prefix up to the first ": ", since the key already says where the
        // problem is: "x: bad scheme" becomes "bad scheme". A reason without that mark is used
        // whole.
        out.push_back({false, "camera " + config.id_of({camera.line, camera.address}) + ": snapshot_uri",
                       error.substr(error.find(": ") == std::string::npos ? 0 : error.find(": ") + 2) +
                           "; this camera shows no picture: give its encoder's http:// snapshot address, such as "
                           "\"http://192.0.2.10/snapshot.jpg\""});
    }
}

}  // namespace

// Findings come back in the order of the checks, and an empty list means none had anything to
// report. Acting on them is left to the caller, which must look at fatal, as the list mixes errors
// and warnings. own_listen names the addresses this process already holds during a reload.
std::vector<Finding> preflight(const Config& config, bool checking, const std::vector<std::string>& own_listen) {
    Findings out;
    check_listen(config, checking, own_listen, out);
    check_tls(config, out);
    check_state(config, out);
    check_module(config, out);
    check_port(config, out);
    check_snapshots(config, out);
    return out;
}

}  // namespace ptzd
