#include "update/apply_script.hpp"

#include <algorithm>

namespace quelbrin::update {

namespace {

// Runs after the agent has ended (or after 90 s): it never stops early, logs every step to
// update.log, writes update-result.json before the agent starts again, and starts the
// agent in every case so that the machine stays reachable. The path never lacks a whole
// executable: the new file is staged beside the target, synced and renamed over it, and
// the old one stays as target.old until the new agent has started.
constexpr std::string_view kScript = R"SH(#!/bin/sh
# Replaces the agent's executable with a verified download and starts the agent again.
# Arguments: agent pid, new file, target, version, log folder, expected SHA-256, start
# window in 200 ms steps.
# The service's own copy of the agent belongs to root and is never touched here.
agent_path=$PATH
PATH=/usr/bin:/bin
export PATH

app_pid=$1
new=$2
target=$3
version=$4
log_dir=$5
expected=$6
start_steps=${7:-15}

tool() {
  for dir in /usr/bin /bin; do
    if [ -x "$dir/$1" ]; then
      printf '%s' "$dir/$1"
      return 0
    fi
  done
  printf '/usr/bin/%s' "$1"
}
CAT=$(tool cat)
CHMOD=$(tool chmod)
CP=$(tool cp)
DATE=$(tool date)
LN=$(tool ln)
MKDIR=$(tool mkdir)
MV=$(tool mv)
RM=$(tool rm)
SED=$(tool sed)
SHA256SUM=$(tool sha256sum)
SLEEP=$(tool sleep)
SYNC=$(tool sync)
TR=$(tool tr)

"$MKDIR" -p -- "$log_dir" 2>/dev/null
log_file=$log_dir/update.log
result_file=$log_dir/update-result.json

log() {
  printf '[%s] %s\n' "$("$DATE" '+%Y-%m-%d %H:%M:%S')" "$1" >>"$log_file" 2>/dev/null || :
}

# A JSON string body: backslashes and quotes escaped, line breaks as blanks, other control
# characters dropped.
json_text() {
  printf '%s' "$1" | "$SED" -e 's/\\/\\\\/g' -e 's/"/\\"/g' | "$TR" '\n\r\t' '   ' | "$TR" -d '\000-\037'
}

bool_word() {
  if [ "$1" = true ]; then printf 'True'; else printf 'False'; fi
}

failures=
add_failure() {
  if [ -z "$failures" ]; then failures=$1; else failures="$failures | $1"; fi
}

write_result_error=
write_result() {
  tmp=$result_file.tmp
  write_result_error=$( {
    printf '{"version":"%s","ok":%s,"error":"%s","at":"%s"}' "$(json_text "$version")" "$1" \
      "$(json_text "$failures")" "$("$DATE" '+%Y-%m-%dT%H:%M:%S.%N%:z')" >"$tmp" && "$MV" -f -- "$tmp" "$result_file"
  } 2>&1 ) && return 0
  [ -n "$write_result_error" ] || write_result_error="yazilamadi"
  return 1
}

# The digest of a file as 64 lower-case hex digits; empty when it cannot be read.
digest_of() {
  sum=$("$SHA256SUM" <"$1" 2>/dev/null) || return 0
  printf '%s' "${sum%% *}"
}

log "--- guncelleme basliyor: $new -> $target (pid $app_pid) ---"

waited=0
while [ "$waited" -lt 450 ] && kill -0 "$app_pid" 2>/dev/null; do
  "$SLEEP" 0.2
  waited=$((waited + 1))
done
"$SLEEP" 0.8

expected=$(printf '%s' "$expected" | "$TR" -d ' \t\r\n' | "$TR" 'A-F' 'a-f')
target_dir=${target%/*}
[ -n "$target_dir" ] || target_dir=/
staged=$target.new
backup=$target.old
swapped=false

# Every failure leaves the target as it was; only the final rename changes it, at once.
swap() {
  had_target=false
  [ -e "$target" ] && had_target=true
  if ! err=$("$RM" -f -- "$staged" 2>&1) || ! err=$("$CP" -- "$new" "$staged" 2>&1); then
    last_err="kopyalanamadi: $err"
    "$RM" -f -- "$staged" 2>/dev/null
    return 1
  fi
  if [ "$had_target" = true ]; then
    err=$("$CHMOD" --reference="$target" -- "$staged" 2>&1)
  else
    err=$("$CHMOD" 0755 "$staged" 2>&1)
  fi || {
    last_err="kopyalanamadi: $err"
    "$RM" -f -- "$staged" 2>/dev/null
    return 1
  }
  "$SYNC" -- "$staged" 2>/dev/null
  # The bytes that are about to become the agent, checked once more: the download folder
  # could have been written to since the agent verified it.
  actual=$(digest_of "$staged")
  if [ "$actual" != "$expected" ]; then
    last_err="SHA256 uyusmuyor (beklenen $expected, alinan $actual)"
    "$RM" -f -- "$staged" 2>/dev/null
    return 1
  fi
  if [ "$had_target" = true ]; then
    "$RM" -f -- "$backup" 2>/dev/null
    if ! err=$("$LN" -- "$target" "$backup" 2>&1) && ! err=$("$CP" -p -- "$target" "$backup" 2>&1); then
      last_err="yedeklenemedi: $err"
      "$RM" -f -- "$staged" 2>/dev/null
      return 1
    fi
  else
    log "hedef yoktu, yeni dosya yerlestiriliyor: $target"
  fi
  if ! err=$("$MV" -f -T -- "$staged" "$target" 2>&1); then
    last_err="yerine konamadi: $err"
    "$RM" -f -- "$staged" 2>/dev/null
    "$RM" -f -- "$backup" 2>/dev/null
    return 1
  fi
  "$SYNC" -- "$target_dir" 2>/dev/null
  swapped=true
  return 0
}

if swap; then
  log "OK  $target"
else
  log "HATA $target :: $last_err"
  add_failure "$target :: $last_err"
fi

# Whichever way the swap went, nothing reads the download again: the target has its bytes
# or keeps the old ones (which a rollback also goes back to), and another offer downloads
# anew. Left behind, it would hold up to 500 MiB of the runtime folder.
if [ "$new" != "$target" ]; then
  err=$("$RM" -f -- "$new" 2>&1) || log "indirilen dosya silinemedi: $err"
fi

ok=true
[ -z "$failures" ] || ok=false
written_ok=$ok
if write_result "$ok"; then
  log "sonuc yazildi: ok=$(bool_word "$ok")"
else
  log "sonuc yazilamadi: $write_result_error"
fi

[ "$ok" = true ] || log "degistirme basarisiz - eski surum geri baslatiliyor"

# Starts the target with the agent's own search path; it counts as started when it still
# runs at the end of the start window or ended by itself with status 0 (another instance
# was running).
start_err=
start_agent() {
  log "baslatiliyor: $target"
  PATH=$agent_path "$target" </dev/null >/dev/null 2>&1 &
  child=$!
  tries=0
  while [ "$tries" -lt "$start_steps" ]; do
    "$SLEEP" 0.2
    tries=$((tries + 1))
    stat=$("$CAT" "/proc/$child/stat" 2>/dev/null)
    rest=${stat##*") "}
    if [ -z "$stat" ] || [ "${rest%% *}" = Z ]; then
      wait "$child"
      code=$?
      [ "$code" -eq 0 ] && return 0
      start_err="cikis kodu $code"
      return 1
    fi
  done
  return 0
}

if [ -e "$target" ]; then
  if start_agent; then
    [ "$swapped" = true ] && "$RM" -f -- "$backup" 2>/dev/null
  else
    log "baslatilamadi: $start_err"
    if [ "$ok" = true ]; then
      add_failure "start :: $start_err"
      ok=false
      # Before any agent runs again: the one started next reads this file at once.
      write_result "$ok" && written_ok=$ok
    fi
    if [ "$swapped" = true ] && [ -e "$backup" ]; then
      if err=$("$MV" -f -T -- "$backup" "$target" 2>&1); then
        "$SYNC" -- "$target_dir" 2>/dev/null
        log "geri alindi: $target"
        start_agent || log "baslatilamadi: $start_err"
      else
        log "GERI ALINAMADI $target :: $err"
      fi
    fi
  fi
else
  log "KRITIK: $target yok - agent baslatilamiyor"
  add_failure "target yok: $target"
  ok=false
fi

[ "$ok" = "$written_ok" ] || write_result "$ok" || :

log "--- bitti: ok=$(bool_word "$ok") ---"

[ "$ok" = true ] && "$RM" -f -- "$0" 2>/dev/null
exit 0
)SH";

}  // namespace

std::string_view apply_script_text() { return kScript; }

std::string script_version(std::string_view offered) {
  std::string out;
  for (char c : offered) {
    if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
  }
  return out;
}

std::vector<std::string> apply_script_argv(const std::string& shell, const std::filesystem::path& script,
                                           const ApplyScriptValues& values) {
  return {shell,
          script.string(),
          std::to_string(values.agent_pid),
          values.new_file.string(),
          values.target.string(),
          script_version(values.version),
          values.log_dir.string(),
          values.sha256,
          std::to_string(std::max<std::int64_t>(1, values.start_window.count() / 200))};
}

}  // namespace quelbrin::update
