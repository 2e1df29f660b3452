/*
 * Takes an exclusive flock on a file in the data folder and, when that fails, turns the failure
 * into texts for the log, standard error and a dialog. `acquire` yields either a `HeldLock`, which
 * owns the locked descriptor, or a `Refusal`, which a caller can pass to `refuse`. The lock lives
 * exactly as long as that descriptor stays open, so ownership of the descriptor is ownership of
 * the lock. A fresh restart marker changes one thing: a busy lock is retried for a while instead
 * of being refused at once.
 */
#include "client/kernel/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "client/base/log.hpp"
#include "client/base/private_dirs.hpp"
#include "client/platform/ui_languages.hpp"

namespace nolvi::kernel::instance_lock {

namespace {

using std::chrono::system_clock;

// One language's texts. The views point at string literals, so they stay valid for the whole run
// and `refusal_text` copies them into owned strings.
struct Texts {
  std::string_view running_title;
  std::string_view running_body;
  std::string_view unlockable_title;
  std::string_view unlockable_body;  // the error text follows directly
};

// English, Spanish, French, German, in the order of `Language`.
constexpr std::array<Texts, 4> kTexts{{
    {"Nolvi is already running",
     "Another copy of Nolvi is already open on this computer. Switch to that window, or close it "
     "to start "
     "this one.",
     "Nolvi could not lock its data folder",
     "Nolvi locks a file in its data folder so two copies can never write to your notes at once, "
     "and this "
     "launch could not take that lock. Check that the folder exists and Nolvi can write to it, "
     "then try "
     "again.\n\nThe error was: "},
    {"Nolvi ya se está ejecutando",
     "Otra copia de Nolvi ya está abierta en este dispositivo. Cambia a esa ventana o ciérrala "
     "para iniciar "
     "esta.",
     "Nolvi no pudo bloquear su carpeta de datos",
     "Nolvi bloquea un archivo en su carpeta de datos para que dos copias nunca puedan escribir en "
     "tus notas "
     "a la vez, y este inicio no pudo obtener ese bloqueo. Comprueba que la carpeta existe y que "
     "Nolvi puede "
     "escribir en ella, y vuelve a intentarlo.\n\nEl error fue: "},
    {"Nolvi est déjà en cours d\u2019exécution",
     "Une autre copie de Nolvi est déjà ouverte sur cet appareil. Basculez vers cette fenêtre, ou "
     "fermez-la "
     "pour démarrer celle-ci.",
     "Nolvi n\u2019a pas pu verrouiller son dossier de données",
     "Nolvi verrouille un fichier dans son dossier de données pour que deux copies ne puissent "
     "jamais écrire "
     "dans vos notes en même temps, et ce lancement n\u2019a pas pu obtenir ce verrou. Vérifiez "
     "que le "
     "dossier existe et que Nolvi peut y écrire, puis réessayez.\n\nL\u2019erreur était\u00a0: "},
    {"Nolvi läuft bereits",
     "Eine andere Instanz von Nolvi ist auf diesem Gerät bereits geöffnet. Wechsle zu deren "
     "Fenster oder "
     "schließe es, um diese zu starten.",
     "Nolvi konnte seinen Datenordner nicht sperren",
     "Nolvi sperrt eine Datei in seinem Datenordner, damit nie zwei Instanzen gleichzeitig in "
     "deine Notizen "
     "schreiben, und dieser Start konnte diese Sperre nicht setzen. Prüfe, ob der Ordner existiert "
     "und Nolvi "
     "darin schreiben kann, und versuche es dann erneut.\n\nDer Fehler war: "},
}};

// A failed stat, a missing file included, gives no time, which `restart_is_recent` reads as no
// recent restart.
std::optional<system_clock::time_point> modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The seconds and nanoseconds are added first and then cut to the system clock's own tick, which
  // may be coarser than a nanosecond.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Refusal unlockable(int err) { return Refusal{RefusalKind::Unlockable, IoError::from_errno(err)}; }

// Writes straight to descriptor 2 and goes on after a partial write: if 40 of 100 bytes went out,
// the next round starts at byte 40. An interrupted call is repeated; any other failure drops the
// rest silently, since the refusal must still reach the dialog.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view refusal_kind_name(RefusalKind kind) {
  return kind == RefusalKind::AlreadyRunning ? "already_running" : "unlockable";
}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  // Without this check a self-move would close the descriptor and lose the lock. Otherwise the
  // lock held so far is released before the other one is taken over.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

HeldLock::~HeldLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Forgetting the number makes the destructor skip its close. Callable only on an rvalue, so the
// caller has to write `std::move(lock).keep_until_exit()`.
void HeldLock::keep_until_exit() && {
  // The descriptor stays open; the system lets the lock go when the process
  // ends.
  fd_ = -1;
}

bool restart_is_recent(std::optional<system_clock::time_point> marker_time,
                       system_clock::time_point now, std::chrono::nanoseconds window) {
  // A marker in the future has to be turned away here: its age would be negative and pass the
  // comparison below. With a window of 30 seconds, an age of 30 passes and 31 does not.
  if (!marker_time || *marker_time > now) return false;
  return now - *marker_time <= window;
}

std::expected<HeldLock, Refusal> acquire(const std::filesystem::path& data_root,
                                         const AcquireTiming& timing) {
  const std::filesystem::path lock_path = data_root / kLockFileName;
  const std::filesystem::path marker_path = data_root / kRestartMarkerName;
  // Judged once, before the loop, so a marker that ages past the window during the wait does not
  // cut the wait short.
  const bool recent =
      restart_is_recent(modified_time(marker_path), system_clock::now(), timing.recent_restart);
  // The marker's age needs the wall clock, as file times do, but the wait runs on the steady clock
  // so that a clock change cannot stretch or shorten it.
  const auto deadline = std::chrono::steady_clock::now() + timing.wait_limit;

  while (true) {
    if (std::error_code ec = base::create_private_dirs(data_root))
      return std::unexpected(unlockable(ec.value()));
    // Close-on-exec matters because a flock belongs to the open file description: a program
    // started from here would otherwise inherit it and keep the lock after this process ends.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(unlockable(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      HeldLock held(fd);
      // Removed only once the lock is held, so a launch that is refused leaves the marker in
      // place.
      if (recent) ::unlink(marker_path.c_str());  // a failure leaves only a stale marker
      return held;
    }
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    // Only a lock held elsewhere is worth waiting for; other errors are reported at once.
    if (err != EWOULDBLOCK) return std::unexpected(unlockable(err));
    // Checked after an attempt, so even a zero wait limit tries once. With the defaults, a try
    // comes about every 50 ms for 10 seconds.
    if (!recent || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(Refusal{RefusalKind::AlreadyRunning, std::nullopt});
    }
    std::this_thread::sleep_for(timing.retry_interval);
  }
}

RefusalText refusal_text(const Refusal& refusal, Language language) {
  // The language's number is the index, so `kTexts` must keep the order of the enumeration: French
  // is 2 and picks the third entry.
  const Texts& t = kTexts[static_cast<std::size_t>(language)];
  if (refusal.kind == RefusalKind::AlreadyRunning) {
    return {std::string(t.running_title), std::string(t.running_body)};
  }
  std::string body(t.unlockable_body);
  if (refusal.error) body += refusal.error->text();
  return {std::string(t.unlockable_title), std::move(body)};
}

void refuse(const Refusal& refusal, RefusalShell& shell,
            const std::vector<std::string>& preferred_languages) {
  // The log and standard error stay in English whatever the user's language; only the dialog is
  // localised.
  RefusalText english = refusal_text(refusal, Language::English);
  log::error(kTarget, "refusing this launch",
             {{"refusal", english.title}, {"kind", refusal_kind_name(refusal.kind)}});
  write_stderr(fmt::format("{}: {}\n", english.title, english.body));
  RefusalText local = refusal_text(
      refusal, locale::resolve_ui_language(locale::LanguageToken::System, preferred_languages));
  shell.hide_window("main");
  shell.show_message_dialog(local.title, local.body);
}

void refuse(const Refusal& refusal, RefusalShell& shell) {
  refuse(refusal, shell, platform::preferred_ui_languages());
}

}  // namespace nolvi::kernel::instance_lock
