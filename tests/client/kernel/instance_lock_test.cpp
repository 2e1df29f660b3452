/*
 * Checks how a launch claims its data root and what the user is told when it can't. The lock tests
 * run against real files in temporary directories: instance.lock decides who owns the root, and
 * the age of instance.restart decides whether a launch that finds it owned waits or is refused at
 * once. OtherHolder and write_marker set up those two files before acquire is called. A failed
 * acquire yields a Refusal, which refusal_text turns into localised wording and refuse passes on
 * to the log and a RefusalShell; here that shell is a fake that records the calls.
 */
#include "client/kernel/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/support/child_process.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::kernel::instance_lock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using test::TempDir;

// Another process's hold on the lock file: a separate open file description,
// which the lock treats as a different owner.
class OtherHolder {
 public:
  explicit OtherHolder(const fs::path& data_root) {
    fs::create_directories(data_root);
    // O_CREAT makes the file but not its parent folder, hence the call above. LOCK_NB keeps the
    // constructor from blocking if the lock is already taken.
    fd_ = ::open((data_root / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd_, LOCK_EX | LOCK_NB);
  }
  ~OtherHolder() { release(); }
  // Closing the only descriptor of this open file description drops its flock. Resetting fd_ to -1
  // makes a second call harmless, which matters because the destructor calls this again after a
  // test has released by hand; closing the old number twice could hit a descriptor opened since.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The file is left empty, so its age lives only in its timestamps. A negative age gives a marker
// from the future: -5s puts it five seconds ahead of now.
void write_marker(const fs::path& data_root, std::chrono::nanoseconds age) {
  fs::create_directories(data_root);
  // The temporary stream closes at the end of this statement, before the timestamps are set below,
  // so no later write can move them back to the present.
  std::ofstream(data_root / "instance.restart") << "";
  auto when = system_clock::now() - age;
  auto since = when.time_since_epoch();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec =
      std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // timespec wants whole seconds and the remaining nanoseconds apart, the latter below one
  // billion. A time 12.25 s after the epoch becomes tv_sec 12 and tv_nsec 250000000. Both entries,
  // access and modification time, get the same value.
  times[0].tv_nsec = times[1].tv_nsec =
      (std::chrono::duration_cast<std::chrono::nanoseconds>(since) % 1s).count();
  ::utimensat(AT_FDCWD, (data_root / "instance.restart").c_str(), times, 0);
}

// Short waits so the tests stay quick; the rules are the same.
const AcquireTiming kQuick{30s, 400ms, 10ms};
// A wait limit that only a refusal that wrongly waits would reach.
const AcquireTiming kPatient{30s, 60s, 10ms};

TEST(RestartMarker, RecentMeansAtMostThirtySecondsAndNotInTheFuture) {
  const auto now = system_clock::now();
  struct Case {
    std::optional<std::chrono::nanoseconds> age;  // none: no marker
    bool recent;
  };
  // Both ends of the range count as recent: 0ns and exactly 30s pass, while one nanosecond beyond
  // either end does not.
  for (const Case& c :
       {Case{std::nullopt, false}, Case{0ns, true}, Case{10s, true}, Case{30s, true},
        Case{30s + 1ns, false}, Case{31s, false}, Case{-5s, false}, Case{-1ns, false}}) {
    std::optional<system_clock::time_point> marker;
    // The same now is used to build the marker and to judge it, so the edges are exact. The
    // one-nanosecond cases need a system_clock that ticks in nanoseconds, since the cast to a
    // coarser tick would round them onto the edge.
    if (c.age) marker = now - std::chrono::duration_cast<system_clock::duration>(*c.age);
    EXPECT_EQ(restart_is_recent(marker, now), c.recent) << (c.age ? c.age->count() : -1);
  }
}

TEST(InstanceLock, SecondAcquireOnTheSameRootIsRefused) {
  TempDir tmp;
  // Neither folder exists yet, so acquire has to create the whole path.
  fs::path root = tmp / "nested" / "data";
  auto first = acquire(root);
  ASSERT_TRUE(first.has_value());
  auto second = acquire(root);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, RefusalKind::AlreadyRunning);
  // A lock held by someone else is not an I/O failure, so no error comes with this refusal.
  EXPECT_FALSE(second.error().error.has_value());

  // Another root is its own.
  EXPECT_TRUE(acquire(tmp / "other").has_value());

  // Dropping the lock lets the next launch in.
  first = std::unexpected(Refusal{RefusalKind::AlreadyRunning, std::nullopt});
  // Assigning the error to first destroyed the lock it held, so the root is free again.
  EXPECT_TRUE(acquire(root).has_value());
}

TEST(InstanceLock, LockFileIsNeitherTruncatedNorWritten) {
  TempDir tmp;
  std::ofstream(tmp / "instance.lock") << "left by someone";
  auto held = acquire(tmp.path());
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(test::read_file(tmp / "instance.lock"), "left by someone");
}

TEST(InstanceLock, RecentRestartWaitsForTheOldProcess) {
  TempDir tmp;
  write_marker(tmp.path(), 10s);
  OtherHolder old(tmp.path());
  std::thread ends_soon([&] {
    std::this_thread::sleep_for(150ms);
    old.release();
  });
  auto start = std::chrono::steady_clock::now();
  auto held = acquire(tmp.path(), kQuick);
  ends_soon.join();
  EXPECT_TRUE(held.has_value());
  // The bound is below the 150ms sleep because the thread starts before the clock is read, so part
  // of the sleep may already be over.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(fs::exists(tmp / "instance.restart"));  // the marker has served
}

TEST(InstanceLock, RefusalsWithAMarker) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds marker_age;
    bool waits;
  };
  for (const Case& c :
       {Case{"old marker: no waiting", 31s, false}, Case{"future marker: no restart", -5s, false},
        Case{"old process outlasts the wait", 10s, true}}) {
    TempDir tmp;
    write_marker(tmp.path(), c.marker_age);
    OtherHolder old(tmp.path());
    // A refusal that does not wait is told from one that does by whether
    // it waited out a limit far longer than a refusal takes, not by a speed.
    const AcquireTiming timing = c.waits ? kQuick : kPatient;
    auto start = std::chrono::steady_clock::now();
    auto result = acquire(tmp.path(), timing);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, RefusalKind::AlreadyRunning) << c.name;
    if (c.waits) {
      EXPECT_GE(waited, timing.wait_limit) << c.name;
    } else {
      EXPECT_LT(waited, timing.wait_limit) << c.name;
    }
    // A refused launch leaves the marker in place, even when it was recent and the wait ran out.
    EXPECT_TRUE(fs::exists(tmp / "instance.restart")) << c.name;
  }
}

// Nobody holds either lock, so both launches succeed and only the marker's age differs: 2s is
// within the limit and the marker goes, 45s is past it and the marker stays.
TEST(InstanceLock, MarkerIsDeletedOnlyAfterARecentRestart) {
  TempDir tmp;
  write_marker(tmp / "a", 2s);
  EXPECT_TRUE(acquire(tmp / "a").has_value());
  EXPECT_FALSE(fs::exists(tmp / "a" / "instance.restart"));
  write_marker(tmp / "b", 45s);
  EXPECT_TRUE(acquire(tmp / "b").has_value());
  EXPECT_TRUE(fs::exists(tmp / "b" / "instance.restart"));
}

TEST(InstanceLock, UnusableDataRootIsUnlockableWithTheError) {
  TempDir tmp;
  std::ofstream(tmp / "a-file") << "x";
  // The parent of this root is a regular file, so the folder can't be created and the system
  // reports ENOTDIR, which is 20 on Linux.
  auto result = acquire(tmp / "a-file" / "data");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, RefusalKind::Unlockable);
  ASSERT_TRUE(result.error().error.has_value());
  EXPECT_EQ(result.error().error->raw_os_error(), ENOTDIR);
  auto text = refusal_text(result.error(), Language::English);
  EXPECT_EQ(text.title, "Nolvi could not lock its data folder");
  EXPECT_TRUE(text.body.ends_with("\n\nThe error was: Not a directory (os error 20)")) << text.body;
}

TEST(RefusalTexts, EveryKindAndLanguage) {
  const Refusal running{RefusalKind::AlreadyRunning, std::nullopt};
  const Refusal blocked{RefusalKind::Unlockable, IoError::from_errno(EACCES)};
  struct Case {
    const Refusal* refusal;
    Language language;
    const char* title;
    const char* body;
  };
  // Some literals are split right after \x99 because a hex escape takes in every hex digit that
  // follows, and the next letter, an "e" or "a", would be read as one. The system's own error text
  // stays in English in all four languages.
  const Case cases[] = {
      {&running, Language::English, "Nolvi is already running",
       "Another copy of Nolvi is already open on this computer. Switch to that window, or close it "
       "to start this one."},
      {&running, Language::Spanish, "Nolvi ya se está ejecutando",
       "Otra copia de Nolvi ya está abierta en este dispositivo. Cambia a esa ventana o ciérrala "
       "para iniciar esta."},
      {&running, Language::French,
       "Nolvi est déjà en cours d\xe2\x80\x99"
       "exécution",
       "Une autre copie de Nolvi est déjà ouverte sur cet appareil. Basculez vers cette fenêtre, "
       "ou fermez-la pour démarrer celle-ci."},
      {&running, Language::German, "Nolvi läuft bereits",
       "Eine andere Instanz von Nolvi ist auf diesem Gerät bereits geöffnet. Wechsle zu deren "
       "Fenster oder schließe es, um diese zu starten."},
      {&blocked, Language::English, "Nolvi could not lock its data folder",
       "Nolvi locks a file in its data folder so two copies can never write to your notes at once, "
       "and this launch could not take that lock. Check that the folder exists and Nolvi can write "
       "to it, then try again.\n\nThe error was: Permission denied (os error 13)"},
      {&blocked, Language::Spanish, "Nolvi no pudo bloquear su carpeta de datos",
       "Nolvi bloquea un archivo en su carpeta de datos para que dos copias nunca puedan escribir "
       "en tus notas a la vez, y este inicio no pudo obtener ese bloqueo. Comprueba que la carpeta "
       "existe y que Nolvi puede escribir en ella, y vuelve a intentarlo.\n\nEl error fue: "
       "Permission denied (os error 13)"},
      {&blocked, Language::French,
       "Nolvi n\xe2\x80\x99"
       "a pas pu verrouiller son dossier de données",
       "Nolvi verrouille un fichier dans son dossier de données pour que deux copies ne puissent "
       "jamais écrire dans vos notes en même temps, et ce lancement n\xe2\x80\x99"
       "a pas pu obtenir ce verrou. Vérifiez que le dossier existe et que Nolvi peut y écrire, "
       "puis réessayez.\n\nL\xe2\x80\x99"
       "erreur était\xc2\xa0: Permission denied (os error 13)"},
      {&blocked, Language::German, "Nolvi konnte seinen Datenordner nicht sperren",
       "Nolvi sperrt eine Datei in seinem Datenordner, damit nie zwei Instanzen gleichzeitig in "
       "deine Notizen schreiben, und dieser Start konnte diese Sperre nicht setzen. Prüfe, ob der "
       "Ordner existiert und Nolvi darin schreiben kann, und versuche es dann erneut.\n\nDer "
       "Fehler war: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    auto text = refusal_text(*c.refusal, c.language);
    EXPECT_EQ(text.title, c.title);
    EXPECT_EQ(text.body, c.body);
  }
}

class FakeShell : public RefusalShell {
 public:
  bool has_main = true;
  std::vector<std::string> hidden;
  std::vector<std::pair<std::string, std::string>> dialogs;
  bool hide_window(std::string_view label) override {
    // Without a main window nothing is recorded and the caller gets false, as for an unknown
    // label.
    if (!has_main || label != "main") return false;
    hidden.emplace_back(label);
    return true;
  }
  void show_message_dialog(const std::string& title, const std::string& body) override {
    dialogs.emplace_back(title, body);
  }
};

TEST(Refuse, LogsInEnglishAndShowsTheDialogLocalised) {
  log::CaptureLog capture;
  for (bool has_main : {true, false}) {
    FakeShell shell;
    shell.has_main = has_main;
    // The first preference, de-AT, has to fall back to plain German rather than skip ahead to
    // en-US.
    refuse(Refusal{RefusalKind::AlreadyRunning, std::nullopt}, shell, {"de-AT", "en-US"});
    EXPECT_EQ(shell.hidden.size(), has_main ? 1u : 0u);
    ASSERT_EQ(shell.dialogs.size(), 1u);  // shown with or without a window
    EXPECT_EQ(shell.dialogs[0].first, "Nolvi läuft bereits");
  }
  auto events = capture.with_message("refusing this launch");
  // One capture spans both passes of the loop, so each refusal logs exactly one event. The refusal
  // field is the English title although the dialog was German.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].target, "nolvi_client_lib::kernel::instance_lock");
  using F = std::pair<std::string, std::string>;
  EXPECT_EQ(events[0].fields,
            (std::vector<F>{{"refusal", "Nolvi is already running"}, {"kind", "already_running"}}));
}

// Two launches on one data root: the helper process stands for the second
// one, with the environment asking for French.
TEST(Refuse, SecondProcessOnTheSameDataRootIsRefused) {
  TempDir tmp;
  fs::path root = tmp / "data";
  auto held = acquire(root);
  ASSERT_TRUE(held.has_value());
  auto result = test::run_child(tmp.path(), [&] {
    ::setenv("LANGUAGE", "", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "fr_FR.UTF-8", 1);
    auto second = acquire(root);
    if (second.has_value()) return 1;
    FakeShell shell;
    // No language list is passed, so the choice comes from the environment set above. LC_ALL and
    // LC_MESSAGES would outrank LANG, which is why they are unset first.
    refuse(second.error(), shell);
    // The fake shell exists only in the child, so its dialog reaches the parent through standard
    // output.
    std::printf("%s\n%s\n", shell.dialogs.at(0).first.c_str(), shell.dialogs.at(0).second.c_str());
    // Differs from the 1 returned when the lock was wrongly granted, so the status shows which
    // path the child took.
    return 3;
  });
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out,
            "Nolvi est déjà en cours d\xe2\x80\x99"
            "exécution\n"
            "Une autre copie de Nolvi est déjà ouverte sur cet appareil. Basculez vers cette "
            "fenêtre, ou fermez-la pour démarrer celle-ci.\n");
  EXPECT_NE(result.err.find("ERROR nolvi_client_lib::kernel::instance_lock: refusing this launch "
                            "refusal=Nolvi is already running kind=already_running\n"),
            std::string::npos)
      << result.err;
  // The full refusal also goes to standard error in English, whatever language the dialog used.
  EXPECT_NE(result.err.find(
                "Nolvi is already running: Another copy of Nolvi is already open on this computer. "
                "Switch to that window, or close it to start this one.\n"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace nolvi::kernel::instance_lock
