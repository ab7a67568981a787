#!/bin/sh
# The status page of zel_sim as a CGI program, installed as
# /usr/lib/cgi-bin/zel_sim_status; BusyBox httpd runs it from the cgi-bin
# folder under its home directory (a link there will do). Read only: it
# shows the status file the service writes and changes nothing. The query
# chooses what it answers:
#   (none)  the HTML page, which refreshes itself from ?json
#   ?json   zel_sim --status --json
#   ?prom   the Prometheus metrics of zel_sim --status --prom
# zel_sim writes the CGI header itself, as GATEWAY_INTERFACE is set.
case "$QUERY_STRING" in
json) exec /usr/sbin/zel_sim --status --json ;;
prom) exec /usr/sbin/zel_sim --status --prom ;;
*) exec /usr/sbin/zel_sim --status --html ;;
esac
