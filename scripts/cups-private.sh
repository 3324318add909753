#!/usr/bin/env bash
# cups-private.sh - a private CUPS scheduler for the printing tests.
#
# Everything lives under one folder: configuration, queues, spool, cache, logs, and the
# domain socket that clients reach through CUPS_SERVER=<dir>/cups.sock. Nothing under
# /etc/cups, /var/spool/cups or /run/cups is read or written, and a system cupsd, if one
# runs, is left alone. cupsd listens on no network port at all, so parallel test processes
# never fight over one; the queues' devices are sockets on 127.0.0.1 that the caller owns.
#
# Queues (written straight into printers.conf, so a start needs no lpadmin round trips and
# the queue states below survive the scheduler's start):
#   raw       "Raw test queue"          socket://127.0.0.1:RAW_PORT, no driver; the default
#   pdf       "PDF test queue"          socket://127.0.0.1:PDF_PORT, the cups-filters
#                                       "Generic PDF Printer" PPD (A4, no SNMP query)
#   noinfo    (empty description)       like raw (cupsd answers the queue name for
#                                       "printer-info" when it has none, so this is as
#                                       close to no "printer-info" as a queue gets)
#   offline   "Offline test queue"      like raw, reporting the reason "offline-report"
#   stopped   "Stopped \"test\" queue"  like raw, stopped (paused)
#   closed    "<NBSP>Closed — test queue<IDEOGRAPHIC SPACE>"
#                                       like raw, not accepting jobs
#
# Usage:
#   cups-private.sh setup DIR RAW_PORT PDF_PORT   write the files; prints the cupsd command
#   cups-private.sh start DIR RAW_PORT PDF_PORT   setup, start cupsd in the background, wait
#                                                 for its socket; prints CUPS_SERVER=...
#   cups-private.sh stop DIR                      stop the cupsd that start started
# Works as root (cupsd then runs filters and backends as user lp) and as a plain user.
# Needs: cups (the socket backend is in "cups", not "cups-daemon"), cups-filters.
set -euo pipefail

usage() { sed -n '2,29p' "$0" >&2; exit 2; }

# The stock PPD makes the socket backend ask the device's host for SNMP supplies before
# every job; nobody answers on 127.0.0.1:161 and each PDF job waits about 4 s for it.
write_pdf_ppd() {
  local stock=/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd
  [ -r "$stock" ] || { echo "missing $stock (package cups-filters)" >&2; return 1; }
  sed -e 's/^\*DefaultPageSize: Letter/*DefaultPageSize: A4/' \
      -e 's/^\*DefaultPageRegion: Letter/*DefaultPageRegion: A4/' \
      -e 's/^\*DefaultImageableArea: Letter/*DefaultImageableArea: A4/' \
      -e 's/^\*DefaultPaperDimension: Letter/*DefaultPaperDimension: A4/' \
      "$stock" >"$1"
  echo '*cupsSNMPSupplies: False' >>"$1"
}

# One queue of printers.conf: queue TAG NAME INFO URI STATE ACCEPTING [REASON]
queue() {
  local tag=$1 name=$2 info=$3 uri=$4 state=$5 accepting=$6 reason=${7:-}
  echo "<$tag $name>"
  echo "Info $info"                     # "Info " alone: an empty description
  echo "DeviceURI $uri"
  echo "State $state"
  [ "$state" = Stopped ] && echo "StateMessage stopped for the tests"
  echo "StateTime 0"
  [ -n "$reason" ] && echo "Reason $reason"
  echo "Type 4"
  echo "Accepting $accepting"
  echo "Shared No"
  echo "JobSheets none none"
  echo "QuotaPeriod 0"
  echo "PageLimit 0"
  echo "KLimit 0"
  echo "OpPolicy default"
  echo "ErrorPolicy stop-printer"
  echo "</$tag>"
}

setup() {
  local dir=$1 rport=$2 pport=$3
  case $rport$pport in *[!0-9]*|'') echo "ports must be numbers" >&2; return 2 ;; esac
  # As root, filters and backends run as lp and must reach the spool below the folder.
  chmod 755 "$dir"
  mkdir -p "$dir"/{etc/ppd,etc/ssl,spool/tmp,cache,state,log}

  {
    echo "ServerRoot $dir/etc"
    echo "ServerKeychain $dir/etc/ssl"
    echo "StateDir $dir/state"
    echo "CacheDir $dir/cache"
    echo "RequestRoot $dir/spool"
    echo "TempDir $dir/spool/tmp"
    echo "AccessLog $dir/log/access_log"
    echo "ErrorLog $dir/log/error_log"
    echo "PageLog $dir/log/page_log"
    echo "ServerBin /usr/lib/cups"
    echo "DataDir /usr/share/cups"
    echo "DocumentRoot /usr/share/cups/doc-root"
    echo "Printcap $dir/state/printcap"        # the default would be /run/cups/printcap
    echo "CreateSelfSignedCerts no"
    if [ "$(id -u)" -eq 0 ]; then
      echo "SystemGroup root"                    # no lpadmin group needed
    else
      echo "User $(id -un)"; echo "Group $(id -gn)"; echo "SystemGroup $(id -gn)"
    fi
  } >"$dir/etc/cups-files.conf"

  cat >"$dir/etc/cupsd.conf" <<CONF
Listen $dir/cups.sock
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
LogLevel info
MaxLogSize 0
PreserveJobHistory Yes
JobRetryInterval 1
<Location />
  Order allow,deny
  Allow from @LOCAL
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF

  write_pdf_ppd "$dir/etc/ppd/pdf.ppd"
  local raw="socket://127.0.0.1:$rport"
  {
    queue DefaultPrinter raw "Raw test queue" "$raw" Idle Yes
    queue Printer pdf "PDF test queue" "socket://127.0.0.1:$pport" Idle Yes
    queue Printer noinfo "" "$raw" Idle Yes
    queue Printer offline "Offline test queue" "$raw" Idle Yes offline-report
    queue Printer stopped 'Stopped "test" queue' "$raw" Stopped Yes
    queue Printer closed $'\xc2\xa0Closed \xe2\x80\x94 test queue\xe3\x80\x80' "$raw" Idle No
  } >"$dir/etc/printers.conf"
  chmod 600 "$dir/etc/printers.conf"

  /usr/sbin/cupsd -t -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" \
    >"$dir/log/conf-test.txt" 2>&1 || { cat "$dir/log/conf-test.txt" >&2; return 1; }
  echo "/usr/sbin/cupsd -f -c $dir/etc/cupsd.conf -s $dir/etc/cups-files.conf"
}

socket_answers() {   # a cupsd that answers an IPP request on its socket
  CUPS_SERVER=$1 lpstat -r >/dev/null 2>&1
}

start() {
  local dir=$1
  local cmd; cmd=$(setup "$@")
  # Not the caller's stdout: a caller inside $(...) would wait for cupsd to end.
  $cmd >>"$dir/log/cupsd.stderr" 2>&1 </dev/null &
  echo $! >"$dir/cupsd.pid"
  local pid=$!
  for _ in $(seq 500); do
    socket_answers "$dir/cups.sock" && { echo "CUPS_SERVER=$dir/cups.sock"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  cat "$dir/log/cupsd.stderr" "$dir/log/error_log" >&2 2>/dev/null || true
  stop "$dir"
  return 1
}

stop() {
  local dir=$1 pid
  [ -f "$dir/cupsd.pid" ] || return 0
  pid=$(cat "$dir/cupsd.pid")
  # A zombie still answers kill -0 until its new parent reaps it, so look at its state.
  alive() { [ -r "/proc/$pid/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status"; }
  if alive; then
    kill "$pid"
    for _ in $(seq 200); do alive || break; sleep 0.05; done
  fi
  rm -f "$dir/cupsd.pid"
}

case "${1:-}" in
  setup) [ $# -eq 4 ] || usage; setup "$(cd "$2" && pwd)" "$3" "$4" ;;
  start) [ $# -eq 4 ] || usage; start "$(cd "$2" && pwd)" "$3" "$4" ;;
  stop)  [ $# -eq 2 ] || usage; stop "$(cd "$2" && pwd)" ;;
  *) usage ;;
esac
