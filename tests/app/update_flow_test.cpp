// The update feed reader, the updater's address rule and the package
// installer: only listed regular files, nothing written unless the whole
// archive passes, each file replaced by rename.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "app/update_flow.h"

namespace {

namespace fs = std::filesystem;

// One ustar header plus the data, padded to 512 bytes.
std::string tar_entry(const std::string& name, const std::string& data, char type = '0', const std::string& link = "") {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 7, "0000755");
    char size[13];
    std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(data.size()));
    h.replace(124, 11, size);
    h.replace(136, 11, "00000000000");
    h[156] = type;
    h.replace(157, link.size(), link);
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char chk[8];
    std::snprintf(chk, sizeof chk, "%06o", sum);
    h.replace(148, 7, std::string(chk, 6) + '\0');
    std::string padded = data;
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return h + padded;
}
std::string tar_end() { return std::string(1024, '\0'); }

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Folder {
    fs::path path;
    Folder() {
        std::string t = (fs::temp_directory_path() / "quor-install-XXXXXX").string();
        path = ::mkdtemp(t.data());
        for (const char* n : {"quor-app", "quor-core", "quor-runner"}) std::ofstream(path / n) << "old " << n;
    }
    ~Folder() { fs::remove_all(path); }
};

TEST(UpdateFlow, InstallsListedFilesOnly) {
    const std::string good = tar_entry("quor-app", "new app") + tar_entry("quor-core", std::string(1500, 'c')) +
                             tar_entry("quor-runner", "new runner") + tar_end();
    {
        Folder f;
        auto r = update_flow::install_archive(good, f.path);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(read(f.path / "quor-app"), "new app");
        EXPECT_EQ(read(f.path / "quor-core"), std::string(1500, 'c'));
        EXPECT_EQ(read(f.path / "quor-runner"), "new runner");
        struct stat st{};
        ASSERT_EQ(::stat((f.path / "quor-core").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(std::distance(fs::directory_iterator(f.path), {}), 3);  // no temporary left
    }
    struct Case { const char* name; std::string archive; };
    std::string corrupt = good;
    corrupt[10] ^= 1;  // header byte: checksum no longer matches
    const Case refused[] = {
        {"parent path", tar_entry("quor-app", "x") + tar_entry("../x", "evil") + tar_end()},
        {"nested path", tar_entry("bin/quor-app", "x") + tar_end()},
        {"dot path", tar_entry("./quor-app", "x") + tar_end()},
        {"symlink", tar_entry("quor-core", "", '2', "/etc/passwd") + tar_end()},
        {"hard link", tar_entry("quor-core", "", '1', "quor-app") + tar_end()},
        {"folder", tar_entry("quor-app", "", '5') + tar_end()},
        {"twice", tar_entry("quor-app", "a") + tar_entry("quor-app", "b") + tar_end()},
        {"unlisted", tar_entry("quor-app", "a") + tar_entry("README", "b") + tar_end()},
        {"cut short", good.substr(0, 700)},
        {"no end marker", tar_entry("quor-app", "a")},
        {"bad checksum", corrupt},
        {"empty", tar_end()},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Folder f;
        EXPECT_FALSE(update_flow::install_archive(c.archive, f.path).ok());
        EXPECT_EQ(read(f.path / "quor-app"), "old quor-app");  // nothing written
        EXPECT_FALSE(fs::exists(f.path.parent_path() / "x"));
        EXPECT_EQ(std::distance(fs::directory_iterator(f.path), {}), 3);
    }
}

// Installed by the package, quor-app runs under the product's file name: the
// package's quor-app replaces that file, and no second program appears.
TEST(UpdateFlow, InstallsTheAppUnderItsOwnFileName) {
    std::string t = (fs::temp_directory_path() / "quor-install-XXXXXX").string();
    const fs::path folder = ::mkdtemp(t.data());
    for (const char* n : {"BreloCompute", "quor-core", "quor-runner"}) std::ofstream(folder / n) << "old " << n;
    const std::string archive = tar_entry("quor-app", "new app") + tar_entry("quor-core", "new core") +
                                tar_entry("quor-runner", "new runner") + tar_end();
    auto r = update_flow::install_archive(archive, folder, "BreloCompute");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read(folder / "BreloCompute"), "new app");
    EXPECT_EQ(read(folder / "quor-core"), "new core");
    EXPECT_EQ(read(folder / "quor-runner"), "new runner");
    EXPECT_FALSE(fs::exists(folder / "quor-app"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 3);
    fs::remove_all(folder);
}

// A package that cannot be written whole (the disk fills up at the second
// program, or its temporary file cannot be made) changes no program and
// leaves no temporary file behind.
TEST(UpdateFlow, FailedWriteLeavesEveryOldProgram) {
    const std::string archive = tar_entry("quor-app", "new app") + tar_entry("quor-core", std::string(6000, 'c')) +
                                tar_entry("quor-runner", "new runner") + tar_end();
    const auto unchanged = [](const Folder& f, const char* extra) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(f.path)) names.insert(e.path().filename().string());
        std::set<std::string> want = {"quor-app", "quor-core", "quor-runner"};
        if (extra != nullptr) want.insert(extra);
        for (const char* n : {"quor-app", "quor-core", "quor-runner"})
            if (read(f.path / n) != std::string("old ") + n) return false;
        return names == want;
    };
    {
        // No file can be opened any more (the descriptor limit stands in for
        // it, in a child process): the first temporary file cannot be made.
        Folder f;
        const auto no_descriptor = [&f, &archive, &unchanged] {
            const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            rlimit limit{};
            if (lowest < 0 || ::close(lowest) != 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
            const rlimit none{static_cast<rlim_t>(lowest), limit.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(2);
            const bool installed = update_flow::install_archive(archive, f.path).ok();
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
            if (installed) std::_Exit(3);
            std::_Exit(unchanged(f, nullptr) ? 0 : 4);
        };
        EXPECT_EXIT(no_descriptor(), ::testing::ExitedWithCode(0), "");
    }
    {
        // The disk is full after 4096 bytes of any one file (the file-size
        // limit stands in for it, in a child process).
        Folder f;
        const auto full_disk = [&f, &archive, &unchanged] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
            if (update_flow::install_archive(archive, f.path).ok()) std::_Exit(3);
            std::_Exit(unchanged(f, nullptr) ? 0 : 4);
        };
        EXPECT_EXIT(full_disk(), ::testing::ExitedWithCode(0), "");
    }
}

// The file operations of the system, with one of them failing (fail_kind's
// fail_at-th call answers err) or ending the process before it runs
// (exit_at counts every call; exit_kind's exit_kind_at-th call, that kind's).
struct FaultyFiles : program_switch::Files {
    enum Kind { link_op, rename_op, remove_op, sync_op };
    std::optional<Kind> fail_kind;
    int fail_at = 0;
    int err = 0;
    int exit_at = 0;
    std::optional<Kind> exit_kind;
    int exit_kind_at = 0;
    mutable int counts[4] = {};
    mutable int calls = 0;

    int fault(Kind k) const {
        if (++calls == exit_at) std::_Exit(0);
        if (++counts[k] == exit_kind_at && exit_kind == k) std::_Exit(0);
        return counts[k] == fail_at && fail_kind == k ? err : 0;
    }
    int link(const fs::path& a, const fs::path& b) const override {
        if (int e = fault(link_op)) return e;
        return Files::link(a, b);
    }
    int rename(const fs::path& a, const fs::path& b) const override {
        if (int e = fault(rename_op)) return e;
        return Files::rename(a, b);
    }
    int remove(const fs::path& p) const override {
        if (int e = fault(remove_op)) return e;
        return Files::remove(p);
    }
    int sync_folder(const fs::path& p) const override {
        if (int e = fault(sync_op)) return e;
        return Files::sync_folder(p);
    }
};

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

const std::string whole_package = tar_entry("quor-app", "new quor-app") + tar_entry("quor-core", "new quor-core") +
                                  tar_entry("quor-runner", "new quor-runner") + tar_end();

// "old", "new", or "mixed" for the three programs; a program that was not
// there before counts as old when it is still absent.
std::string which_set(const fs::path& folder, bool runner_before) {
    std::set<std::string> seen;
    for (const char* n : {"quor-app", "quor-core", "quor-runner"}) {
        const bool absent = !fs::exists(folder / n);
        if (absent && !runner_before && std::string(n) == "quor-runner") {
            seen.insert("old");
            continue;
        }
        const std::string body = absent ? "" : read(folder / n);
        seen.insert(body == std::string("old ") + n ? "old" : body == std::string("new ") + n ? "new" : "mixed");
    }
    return seen.size() == 1 ? *seen.begin() : "mixed";
}

// A program that cannot be put in place (a mount point, an immutable file,
// a folder where the program was) after others were: every old program is
// back, the failure is answered, and nothing of the attempt is left.
TEST(UpdateFlow, FailedSwitchPutsEveryOldProgramBack) {
    using K = FaultyFiles::Kind;
    struct Case {
        const char* name;
        std::optional<K> kind;
        int at;
        int err;
        bool runner_before;
        const char* failed;  // the program named in the answer
    };
    const Case cases[] = {
        {"first rename", K::rename_op, 1, EBUSY, true, "quor-core"},
        {"second rename", K::rename_op, 2, EPERM, true, "quor-runner"},
        {"third rename", K::rename_op, 3, EBUSY, true, "quor-app"},
        {"third rename, runner added", K::rename_op, 3, EPERM, false, "quor-app"},
        {"old program not kept", K::link_op, 2, EXDEV, true, "quor-runner"},
        {"sync before the last", K::sync_op, 1, EIO, true, ""},
        {"a folder where the runner was", std::nullopt, 0, EPERM, true, "quor-runner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        if (!c.runner_before) fs::remove(f.path / "quor-runner");
        if (!c.kind) {
            fs::remove(f.path / "quor-runner");
            fs::create_directory(f.path / "quor-runner");
        }
        const auto before = names_in(f.path);
        FaultyFiles files;
        files.fail_kind = c.kind;
        files.fail_at = c.at;
        files.err = c.err;
        // The package lists quor-app first; quor-app's own file still goes last.
        auto r = update_flow::install_archive(whole_package, f.path, "quor-app", files);
        ASSERT_FALSE(r.ok());
        const std::string want = *c.failed != '\0' ? (f.path / c.failed).string() + ": " + std::strerror(c.err)
                                                   : f.path.string() + ": " + std::strerror(c.err);
        EXPECT_EQ(r.error(), want);
        if (c.kind) {
            EXPECT_EQ(which_set(f.path, c.runner_before), "old");
        }
        EXPECT_EQ(read(f.path / "quor-app"), "old quor-app");
        EXPECT_EQ(read(f.path / "quor-core"), "old quor-core");
        EXPECT_EQ(names_in(f.path), before);
    }
}

// quor-app ends at any step of an installation, and at any step of the
// settling that follows: the next settling leaves the whole old set or the
// whole new one, of which the quor-app that then starts is already part, and
// nothing else is left.
TEST(UpdateFlow, InterruptedInstallIsSettledWhole) {
    for (const bool runner_before : {true, false}) {
        SCOPED_TRACE(runner_before ? "runner replaced" : "runner added");
        std::set<std::string> outcomes;
        for (int k = 1;; ++k) {
            SCOPED_TRACE("ended before step " + std::to_string(k));
            Folder f;
            if (!runner_before) fs::remove(f.path / "quor-runner");
            const auto before = names_in(f.path);
            const auto run_child = [](auto body) {
                const pid_t pid = ::fork();
                if (pid == 0) std::_Exit(body());
                int status = 0;
                ::waitpid(pid, &status, 0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            };
            // 0: ended at step k; 3: finished before it.
            const int installed = run_child([&f, k] {
                FaultyFiles files;
                files.exit_at = k;
                return update_flow::install_archive(whole_package, f.path, "quor-app", files).ok() ? 3 : 4;
            });
            ASSERT_TRUE(installed == 0 || installed == 3) << installed;
            if (installed == 3) {
                EXPECT_EQ(which_set(f.path, runner_before), "new");
                break;
            }
            // The quor-app that starts next, and settles, is of the set kept.
            const std::string app_started = read(f.path / "quor-app");
            // The settling itself ends at each of its steps in turn.
            for (int j = 1;; ++j) {
                SCOPED_TRACE("settling ended before step " + std::to_string(j));
                const int settled = run_child([&f, j] {
                    FaultyFiles files;
                    files.exit_at = j;
                    return update_flow::recover(f.path, "quor-app", files).ok() ? 3 : 4;
                });
                ASSERT_TRUE(settled == 0 || settled == 3) << settled;
                if (settled == 3) break;
            }
            const std::string set = which_set(f.path, runner_before);
            ASSERT_NE(set, "mixed");
            EXPECT_EQ(read(f.path / "quor-app"), set + " quor-app");
            EXPECT_EQ(app_started, set + " quor-app");
            std::set<std::string> want = before;
            if (set == "new") want.insert("quor-runner");
            EXPECT_EQ(names_in(f.path), want);
            outcomes.insert(set);
        }
        EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new"}));
    }
}

// Runs body in a child process that a generous guard ends, so that a call
// that waits for ever fails the test instead of hanging it: the exit code
// (-1 when the guard ended it) and what body wrote to its descriptor.
struct Child {
    int code;
    std::string out;
};
Child run_guarded(const std::function<int(int out)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {-2, ""};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(30);
        std::_Exit(body(fds[1]));
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A crash cut an installation short between its renames (the new quor-core
// in place, quor-app still old), and then the journal, or a file of the
// switch, was damaged. The settling neither waits nor trusts the journal: it
// ends with every program of one set and deletes none, answers the damage
// once, touches nothing outside the folder, and the next installation works.
TEST(UpdateFlow, DamagedJournalIsNeverTrusted) {
    const std::string journal = "replace quor-core\nreplace quor-runner\nreplace quor-app\n";
    const std::string adds = "add quor-core\nadd quor-runner\nadd quor-app\n";
    std::string random_bytes(300, '\0');
    std::mt19937 gen(7);
    for (auto& c : random_bytes) c = static_cast<char>(gen());
    std::string big;
    while (big.size() <= 4096) big += journal;
    const auto text_at = [](std::string text) {
        return [text](const fs::path& p) {
            fs::remove(p);
            std::ofstream(p, std::ios::binary) << text;
        };
    };
    // A folder with something in it, which must survive.
    const auto folder_at = [](const fs::path& p) {
        fs::remove(p);
        fs::create_directory(p);
        std::ofstream(p / "kept") << "what was in it";
    };
    struct Case {
        const char* name;
        const char* damaged;  // the entry damaged, which the answer names
        std::function<void(const fs::path& damaged, const fs::path& outside)> damage;
        const char* set;   // the whole set afterwards
        bool moved_aside;  // a folder, moved aside whole under another name
    };
    const auto text = [&text_at](const std::string& t) {
        return [f = text_at(t)](const fs::path& p, const fs::path&) { f(p); };
    };
    const auto folder = [&folder_at](const fs::path& p, const fs::path&) { folder_at(p); };
    const Case cases[] = {
        {"empty", ".update-journal", text(""), "old", false},
        {"cut short", ".update-journal", text(journal.substr(0, 30)), "old", false},
        {"one line", ".update-journal", text("replace quor-core\n"), "old", false},
        {"random bytes", ".update-journal", text(random_bytes), "old", false},
        {"CRLF line ends", ".update-journal", text("replace quor-core\r\nreplace quor-runner\r\nreplace quor-app\r\n"),
         "old", false},
        {"NUL-filled", ".update-journal", text(std::string(journal.size(), '\0')), "old", false},
        {"lines naming no program", ".update-journal", text("replace quor-agent\nadd README\n"), "old", false},
        {"add for replaced programs", ".update-journal", text(adds), "old", false},
        {"over 4 KiB", ".update-journal", text(big), "old", false},
        {"journal is a folder", ".update-journal", folder, "old", true},
        {"journal is a FIFO", ".update-journal",
         [](const fs::path& p, const fs::path&) {
             fs::remove(p);
             ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
         },
         "old", false},
        {"journal links out of the folder", ".update-journal",
         [](const fs::path& p, const fs::path& outside) {
             fs::remove(p);
             fs::create_symlink(outside / "journal", p);
         },
         "old", false},
        {"kept quor-app is a folder", ".quor-app.old", folder, "old", true},
        // The only copy of the old quor-core is gone: the switch is finished.
        {"kept quor-core is a folder", ".quor-core.old", folder, "new", true},
        {"staged quor-runner is a folder", ".quor-runner.update", folder, "old", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string t = (fs::temp_directory_path() / "quor-damage-XXXXXX").string();
        const fs::path outside = ::mkdtemp(t.data());
        const fs::path dir = outside / "app";
        fs::create_directory(dir);
        for (const char* n : {"quor-app", "quor-core", "quor-runner"}) std::ofstream(dir / n) << "old " << n;
        std::ofstream(outside / "journal") << adds;
        // The installation ends before its second rename.
        const Child crashed = run_guarded([&dir](int) {
            FaultyFiles files;
            files.exit_kind = FaultyFiles::rename_op;
            files.exit_kind_at = 2;
            return update_flow::install_archive(whole_package, dir, "quor-app", files).ok() ? 3 : 4;
        });
        ASSERT_EQ(crashed.code, 0);
        ASSERT_EQ(read(dir / "quor-core"), "new quor-core");
        ASSERT_EQ(read(dir / "quor-app"), "old quor-app");
        ASSERT_EQ(read(dir / ".update-journal"), journal);
        c.damage(dir / c.damaged, outside);

        const Child settled = run_guarded([&dir](int out) {
            auto r = update_flow::recover(dir, "quor-app");
            if (r.ok()) return 3;
            std::ignore = ::write(out, r.error().data(), r.error().size());
            return 4;
        });
        if (settled.code == -1) {
            ADD_FAILURE() << "the settling did not end";
            fs::remove_all(outside);
            continue;
        }
        EXPECT_EQ(settled.code, 4);
        EXPECT_NE(settled.out.find((dir / c.damaged).string()), std::string::npos) << settled.out;
        auto again = update_flow::recover(dir, "quor-app");
        EXPECT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(which_set(dir, true), c.set);
        std::set<std::string> others = names_in(dir);
        for (const char* n : {"quor-app", "quor-core", "quor-runner"}) others.erase(n);
        if (!c.moved_aside) {
            EXPECT_EQ(others, std::set<std::string>{});
        } else if (others.size() != 1) {
            ADD_FAILURE() << others.size() << " entries besides the programs";
        } else {
            EXPECT_TRUE(others.begin()->starts_with(c.damaged)) << *others.begin();
            EXPECT_EQ(read(dir / *others.begin() / "kept"), "what was in it");
        }
        EXPECT_EQ(names_in(outside), (std::set<std::string>{"app", "journal"}));
        EXPECT_EQ(read(outside / "journal"), adds);

        auto next = update_flow::install_archive(whole_package, dir);
        EXPECT_TRUE(next.ok()) << next.error();
        EXPECT_EQ(which_set(dir, true), "new");
        fs::remove_all(outside);
    }
}

TEST(UpdateFlow, FeedReading) {
    struct Case { const char* name; std::string feed; const char* want; };  // want: announced, "" none, "!" error
    const Case cases[] = {
        {"platform entry", R"({"version":"0.2.2","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"c2ln"}}})", "0.2.2"},
        {"top level", R"({"version":"v0.2.2","url":"https://h/p","signature":"c2ln","notes":"n"})", "v0.2.2"},
        {"not newer", R"({"version":"0.2.1","url":"https://h/p","signature":"c2ln"})", ""},
        {"older", R"({"version":"0.1.9","url":"https://h/p","signature":"c2ln"})", ""},
        {"good date", R"({"version":"0.2.2","pub_date":"2026-12-01T10:00:00Z","url":"u","signature":"s"})", "0.2.2"},
        {"bad date", R"({"version":"0.2.2","pub_date":"yesterday","url":"u","signature":"s"})", "!"},
        {"other platform only", R"({"version":"0.2.2","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "!"},
        {"no version", R"({"url":"u","signature":"s"})", "!"},
        {"bad version", R"({"version":"1.3","url":"u","signature":"s"})", "!"},
        {"not json", "<html>", "!"},
        {"array", "[]", "!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = update_flow::read_feed(c.feed, "0.2.1");
        if (std::string(c.want) == "!") {
            EXPECT_FALSE(r.ok());
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->has_value(), *c.want != '\0');
        if (r->has_value()) {
            EXPECT_EQ((*r)->announced, c.want);
        }
    }
}

TEST(UpdateFlow, UpdaterAddressAndKeys) {
    EXPECT_TRUE(update_flow::make_updater("https://h.example/desktop/stable/latest.json", "k").ok());
    auto http = update_flow::make_updater("http://h.example/latest.json", "k");
    ASSERT_FALSE(http.ok());
    EXPECT_EQ(http.error(), "the update feed must be fetched over HTTPS: http://h.example/latest.json");
    auto bad = update_flow::make_updater("not a url", "k");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().starts_with("The update address is not valid: ")) << bad.error();
    // No key: check and install answer their texts without any request.
    auto c = update_flow::check_update("https://127.0.0.1:1/x", {}, "0.2.1");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "This build has no update key");
    EXPECT_EQ(update_flow::install_update("https://127.0.0.1:1/x", {}, "0.2.1", "/nonexistent", [] {}),
              "No update is available");
    // A feed that is down.
    auto down = update_flow::check_update("https://127.0.0.1:1/latest.json", {"k"}, "0.2.1");
    ASSERT_FALSE(down.ok());
    EXPECT_TRUE(down.error().starts_with("The update check failed: ")) << down.error();
    const std::string direct = update_flow::install_update("https://127.0.0.1:1/latest.json", {"k"}, "0.2.1", "/x", [] {});
    EXPECT_EQ("The update check failed: \u2068" + direct + "\u2069", down.error());
}

}  // namespace
