#include "update/apply_script.hpp"

namespace quelbrin::update {

namespace {

// Runs after the agent has ended (or after 90 s): it never stops early, logs every step to
// update.log, writes update-result.json before the agent starts again, and starts the
// agent in every case so that the machine stays reachable.
constexpr std::string_view kScript = R"SH(#!/bin/sh
# Replaces the agent's executable with a verified download and starts the agent again.
# Arguments: agent pid, new file, target, version, log folder, systemctl.
app_pid=$1
new=$2
target=$3
version=$4
log_dir=$5
systemctl=$6
service=QuelbrinService
agent_name=quelbrin-agent

mkdir -p "$log_dir" 2>/dev/null
log_file=$log_dir/update.log
result_file=$log_dir/update-result.json

log() {
  printf '[%s] %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >>"$log_file" 2>/dev/null || :
}

# A JSON string body: backslashes and quotes escaped, line breaks as blanks, other control
# characters dropped.
json_text() {
  printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' | tr '\n\r\t' '   ' | tr -d '\000-\037'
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
      "$(json_text "$failures")" "$(date '+%Y-%m-%dT%H:%M:%S.%N%:z')" >"$tmp" && mv -f "$tmp" "$result_file"
  } 2>&1 ) && return 0
  [ -n "$write_result_error" ] || write_result_error="yazilamadi"
  return 1
}

log "--- guncelleme basliyor: $new -> $target (pid $app_pid) ---"

# A service that starts another copy of the agent would bring the old executable back.
second=
if svc_out=$("$systemctl" show --property=ExecStart "$service" 2>&1); then
  svc_exe=$(printf '%s\n' "$svc_out" | sed -n 's/^ExecStart=.*path=\([^;]*\);.*$/\1/p' | head -n 1 |
    sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//')
  if [ -n "$svc_exe" ]; then
    install_dir=$(dirname "$(dirname "$svc_exe")")
    svc_agent=$install_dir/$agent_name
    log "servis exe   : $svc_exe"
    log "kurulum dizin: $install_dir"
    # The same file under another spelling is no second target (dash, bash and busybox
    # test all know -ef).
    if [ -e "$svc_agent" ] && ! [ "$svc_agent" -ef "$target" ]; then
      second=$svc_agent
      log "EK HEDEF: servisin baslattigi exe farkli -> $svc_agent"
    fi
  else
    log "servis kaydi okunamadi (kurulu olmayabilir)"
  fi
else
  log "servis sorgusu hatasi: $svc_out"
fi

svc_was_running=false
if "$systemctl" is-active --quiet "$service" 2>/dev/null; then
  svc_was_running=true
  log "servis durduruluyor..."
  if err=$(timeout 30 "$systemctl" stop "$service" 2>&1); then
    log "servis durdu"
  else
    [ -n "$err" ] || err="30 s icinde durmadi"
    log "servis durdurulamadi (yonetici degil?): $err"
  fi
fi

waited=0
while [ "$waited" -lt 450 ] && kill -0 "$app_pid" 2>/dev/null; do
  sleep 0.2
  waited=$((waited + 1))
done
sleep 0.8

new_len=$( { wc -c <"$new"; } 2>/dev/null | tr -d ' ')

# The backup keeps the one good copy: once the target has been moved to it, it is never
# deleted by a later try, and a failed or wrong-sized copy gives way to it again.
swap() {
  t=$1
  backup=$t.old
  last_err=
  moved=false
  copied=false
  tries=0
  while [ "$tries" -lt 40 ]; do
    tries=$((tries + 1))
    if [ "$moved" = false ] && [ -e "$t" ]; then
      rm -f "$backup" 2>/dev/null
      if err=$(mv -f "$t" "$backup" 2>&1); then
        moved=true
      else
        last_err=$err
        sleep 0.5
        continue
      fi
    fi
    if err=$( { cp -f "$new" "$t" && if [ -e "$backup" ]; then chmod --reference="$backup" "$t"; else chmod 0755 "$t"; fi; } 2>&1 ); then
      copied=true
      break
    fi
    last_err=$err
    [ "$moved" = true ] && rm -f "$t" 2>/dev/null
    sleep 0.5
  done
  if [ "$copied" = true ]; then
    len=$( { wc -c <"$t"; } 2>/dev/null | tr -d ' ')
    if [ "$len" = "$new_len" ]; then
      log "OK  $t"
      rm -f "$backup" 2>/dev/null
      return 0
    fi
    last_err="boyut uyusmuyor: $len != $new_len"
    [ -e "$backup" ] && rm -f "$t" 2>/dev/null
  fi
  log "HATA $t :: $last_err"
  if [ ! -e "$t" ] && [ -e "$backup" ]; then
    if err=$(mv -f "$backup" "$t" 2>&1); then
      log "geri alindi: $t"
    else
      log "GERI ALINAMADI $t :: $err"
    fi
  fi
  add_failure "$t :: $last_err"
  return 1
}

swap "$target"
[ -n "$second" ] && swap "$second"

ok=true
[ -z "$failures" ] || ok=false
ok_early=$ok
if write_result "$ok"; then
  log "sonuc yazildi: ok=$(bool_word "$ok_early")"
else
  log "sonuc yazilamadi: $write_result_error"
fi

if [ "$svc_was_running" = true ]; then
  if err=$("$systemctl" start "$service" 2>&1); then
    log "servis baslatildi"
  else
    log "servis baslatilamadi: $err"
  fi
fi

[ "$ok" = true ] || log "degistirme basarisiz - eski surum geri baslatiliyor"

if [ -e "$target" ]; then
  log "baslatiliyor: $target"
  if [ -x "$target" ] && [ -f "$target" ]; then
    "$target" </dev/null >/dev/null 2>&1 &
  else
    err="calistirilabilir bir dosya degil"
    log "baslatilamadi: $err"
    if [ "$ok" = true ]; then
      add_failure "start :: $err"
      ok=false
    fi
  fi
else
  log "KRITIK: $target yok - agent baslatilamiyor"
  add_failure "target yok: $target"
  ok=false
fi

[ "$ok" = "$ok_early" ] || write_result "$ok" || :

log "--- bitti: ok=$(bool_word "$ok") ---"

[ "$ok" = true ] && rm -f "$0" 2>/dev/null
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
          values.systemctl};
}

}  // namespace quelbrin::update
