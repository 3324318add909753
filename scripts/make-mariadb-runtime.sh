#!/usr/bin/env bash
# Builds a MariaDB installation folder (the "local-runtime/mariadb" of the resource folder)
# out of Debian's mariadb-server and mariadb-client files, as symbolic links:
#   make-mariadb-runtime.sh DEST
# DEST may hold spaces. What Debian's initialiser looks for under its --basedir besides the
# four tools: bin/my_print_defaults, bin/resolveip, sbin/mariadbd (it runs that one, not
# bin/mariadbd) and the eight files under share/mysql below (mysql_test_db.sql is checked
# even with --skip-test-db). Nothing under lib/ is needed; charsets/ and plugin/ are
# linked for completeness.
set -euo pipefail
dest=${1:?usage: make-mariadb-runtime.sh DEST}
for f in /usr/sbin/mariadbd /usr/bin/mariadb-install-db /usr/bin/mariadb /usr/bin/mariadb-admin; do
  [ -x "$f" ] || { echo "missing $f: install mariadb-server and mariadb-client (scripts/install-deps.sh)" >&2; exit 1; }
done
rm -rf "$dest"
mkdir -p "$dest/bin" "$dest/sbin" "$dest/share/mysql/english" "$dest/lib/mysql"
ln -s /usr/sbin/mariadbd "$dest/bin/mariadbd"
ln -s ../bin/mariadbd "$dest/sbin/mariadbd"
for f in mariadb-install-db mariadb mariadb-admin my_print_defaults resolveip; do
  ln -s "/usr/bin/$f" "$dest/bin/$f"
done
ln -s /usr/share/mysql/english/errmsg.sys "$dest/share/mysql/english/errmsg.sys"
for f in fill_help_tables.sql mysql_system_tables.sql mysql_performance_tables.sql \
         mysql_system_tables_data.sql maria_add_gis_sp_bootstrap.sql mysql_test_db.sql \
         mysql_sys_schema.sql; do
  ln -s "/usr/share/mysql/$f" "$dest/share/mysql/$f"
done
[ -d /usr/share/mysql/charsets ] && ln -s /usr/share/mysql/charsets "$dest/share/mysql/charsets"
[ -d /usr/lib/mysql/plugin ] && ln -s /usr/lib/mysql/plugin "$dest/lib/mysql/plugin"
exit 0
