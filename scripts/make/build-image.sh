#!/usr/bin/env bash
# Builds the container image container-api:latest and tries it (make image):
#
#   scripts/make/build-image.sh [--when-required] [WORKDIR]      (default build-image)
#
# No registry is reachable, so the base is a minimal Debian 12 root
# (scripts/make/debian-root.sh, with the runtime libraries the package depends on),
# trimmed and imported with `docker import`; the stripped tarball is kept in
# WORKDIR between runs. On top go the files of the Debian package (built with
# scripts/make/build-deb.sh) and the docker binary alone of Debian's docker.io,
# after packaging/Dockerfile. The engine is a private one of the engine tests
# (scripts/engine/start.sh, under WORKDIR/engine, with a bridge of its
# own), never the caller's. There the image is run as a user would run it,
#   docker run -d -p 3000:3000 -v SOCKET:/var/run/docker.sock container-api
# and must list its own container, start TempContainer and turn healthy.
# The image is then saved to WORKDIR/container-api-image.tar, for
# `docker load -i`, and the engine stopped. With --when-required (make test)
# it runs only when REQUIRE_ENGINE_TESTS=1; exit status 77 means skipped.
set -euo pipefail

tag=image
fail_word=FAILED:
usage_args="[--when-required] [WORKDIR]"
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
here=$source_dir/scripts/make
install=$source_dir/scripts/install
engine_scripts=$source_dir/scripts/engine
when_required=
work=
for arg in "$@"; do
  case $arg in
  --when-required) when_required=1 ;;
  -*) unknown_argument "$arg" ;;
  *) work=$arg ;;
  esac
done
work=$(realpath -m "${work:-$source_dir/build-image}")
engine=$work/engine
sock=$engine/docker.sock
started=$(date +%s)

skip_file=$work/skipped
mkdir -p "$work"
rm -f "$work/skipped"
[ -z "$when_required" ] || [ "${REQUIRE_ENGINE_TESTS:-}" = 1 ] ||
  cannot "it builds and runs an image in a private engine; REQUIRE_ENGINE_TESTS=1 (as in CI) or make image runs it"
[ "$(id -u)" -eq 0 ] || cannot "the private engine that builds the image needs root"
"$install/apt-install.sh" curl >/dev/null 2>&1 || cannot "curl cannot be installed"

engine_docker() {
  env -u DOCKER_CONTEXT -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH DOCKER_BUILDKIT=0 docker -H "unix://$sock" "$@"
}
# An HTTP request to the port that the engine published in its namespace.
http() {
  nsenter --net="/proc/$(cat "$engine/dockerd.pid")/ns/net" -- curl -sS --max-time 20 "$@"
}
cleanup() {
  local rc=$?
  "$engine_scripts/stop.sh" "$engine" || rc=1
  say "done in $(($(date +%s) - started)) s"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "building the package"
deb=$("$here/build-deb.sh" --if-stale "$work/deb" 2>"$work/build-deb.log" | tail -n 1) ||
  { cat "$work/build-deb.log" >&2; fail "the package did not build"; }

# The base: a minbase root with the package's libraries, without apt's
# lists, documentation (the copyright files stay) and translations.
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//; s/ //g' | sed '/^$/d' | paste -sd, -)
key=$(printf '%s\n' "$deps" | sha256sum | cut -c1-12)
base_tar=$work/base-$key.tar
base_tag=container-api-base:bookworm-$key
if [ ! -s "$base_tar" ]; then
  say "laying out the base root with $deps"
  rm -rf "$work/base"
  "$here/debian-root.sh" --include="$deps" "$work/base" 2>"$work/base.log" ||
    { cat "$work/base.log" >&2; fail "no Debian root could be made"; }
  rm -rf "$work/base/var/lib/apt/lists/"* "$work/base/var/cache/apt/"*.bin \
    "$work/base/usr/share/man" "$work/base/usr/share/info" "$work/base/usr/share/locale"
  find "$work/base/usr/share/doc" -type f ! -name copyright -delete
  find "$work/base/usr/share/doc" -type d -empty -delete
  tar --numeric-owner -C "$work/base" -cf "$base_tar.new" .
  mv "$base_tar.new" "$base_tar"
  rm -rf "$work/base"
fi

# The docker CLI of Debian's docker.io, downloaded once.
cli_deb=$(find "$work/download" -maxdepth 1 -name 'docker.io_*.deb' -print -quit 2>/dev/null || true)
if [ -z "$cli_deb" ]; then
  say "downloading docker.io for its docker binary"
  mkdir -p "$work/download"
  (cd "$work/download" && { apt-get download docker.io >../download.log 2>&1 ||
    { apt-get update -qq >>../download.log 2>&1 && apt-get download docker.io >>../download.log 2>&1; }; }) ||
    { cat "$work/download.log" >&2; fail "could not download docker.io"; }
  cli_deb=$(find "$work/download" -maxdepth 1 -name 'docker.io_*.deb' -print -quit)
fi

# The build context: the package's files without its unit, and the docker CLI.
context=$work/context
rm -rf "$context"
mkdir -p "$context/rootfs"
dpkg-deb -x "$deb" "$context/rootfs"
# Only usr/ goes in: the base's /lib is a link into /usr, which a copied
# directory would replace.
rm -rf "$context/rootfs/lib"
dpkg-deb --fsys-tarfile "$cli_deb" | tar -C "$context/rootfs" -x ./usr/bin/docker
cp "$source_dir/packaging/Dockerfile" "$context/Dockerfile"

say "starting a private engine"
TEST_ENGINE_BRIDGE=1 "$engine_scripts/start.sh" "$engine" || cannot "the private engine does not run here (see $engine)"
# The socket itself, in the engine's short folder (DIR/docker.sock links to it).
sock=$(sed 's|^unix://||' "$engine/docker-host")
engine_docker image inspect "$base_tag" >/dev/null 2>&1 ||
  engine_docker image import "$base_tar" "$base_tag" >/dev/null || fail "could not import the base"
gid=$(stat -c %g "$sock")
say "building container-api:latest on $base_tag, the socket's group $gid"
engine_docker build --network none --build-arg BASE="$base_tag" --build-arg DOCKER_GID="$gid" \
  -t container-api:latest "$context" >"$work/build.log" 2>&1 ||
  { tail -n 20 "$work/build.log" >&2; fail "docker build failed (see $work/build.log)"; }
size=$(engine_docker image inspect --format '{{.Size}}' container-api:latest)
base_size=$(engine_docker image inspect --format '{{.Size}}' "$base_tag")
say "container-api:latest is $((size / 1000000)) MB ($size bytes; the base $((base_size / 1000000)) MB)"

# Run as the README says, against the private engine's socket.
engine_docker container rm -f TempContainer >/dev/null 2>&1 || true
id=$(engine_docker run -d -p 3000:3000 -v "$sock:/var/run/docker.sock" container-api) ||
  fail "docker run failed"
name=$(engine_docker container inspect --format '{{.Name}}' "$id")
name=${name#/}
for _ in $(seq 100); do
  http -o /dev/null http://127.0.0.1:3000/ 2>/dev/null && break
  sleep 0.1
done
body=$(http http://127.0.0.1:3000/service) || fail "GET /service got no answer: $(engine_docker logs "$id" 2>&1 | tail -n 5)"
[[ $body == *"{\"image\":\"container-api\",\"name\":\"$name\"}"* ]] || fail "GET /service does not list $name: $body"
say "ok: GET /service lists its own container $name"
created=$(http -X POST http://127.0.0.1:3000/extension)
[[ $created =~ ^[0-9a-f]{64}$ ]] || fail "POST /extension answered '$created'"
[ "$(engine_docker container inspect --format '{{.Id}}' TempContainer)" = "$created" ] || fail "TempContainer is not $created"
say "ok: POST /extension started TempContainer"
[ "$(engine_docker container inspect --format '{{.Config.User}}' "$id")" = container-api ] || fail "the image does not run as container-api"
# The service's own uid, from its /proc entry as the engine's host sees it.
pid=$(engine_docker container inspect --format '{{.State.Pid}}' "$id")
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
{ [[ $uid =~ ^[0-9]+$ ]] && [ "$uid" != 0 ]; } || fail "the service runs as uid '$uid'"
# The health check runs through docker exec, which fails where the engine's
# root is not the root of its mount namespace, as with an engine inside a
# chroot (CI's fresh root is entered by pivot_root, so exec works there):
# the container's mount namespace then keeps the outer root as its own, a
# process that joins it (docker exec) starts in that outer tree, and runc
# fails with `chdir to cwd ("/usr/share/container-api") ... no such file or
# directory`, while the service, which runc started in the container's own
# root, serves. There the check's own command runs in a container beside the
# service instead, unless REQUIRE_ENGINE_TESTS=1 asks for the real check.
if engine_docker container exec "$id" true >"$work/exec.log" 2>&1; then
  for _ in $(seq 300); do
    health=$(engine_docker container inspect --format '{{.State.Health.Status}}' "$id")
    [ "$health" = healthy ] && break
    sleep 0.1
  done
  [ "$health" = healthy ] ||
    fail "the container is $health, not healthy: $(engine_docker container inspect --format '{{json .State.Health}}' "$id")"
  say "ok: runs as uid $uid (container-api) and turns healthy"
else
  why="docker exec fails in this engine ($(head -c 200 "$work/exec.log")), so docker cannot run the health check here; an engine whose root is not its mount namespace's (one inside a chroot) does that"
  [ "${REQUIRE_ENGINE_TESTS:-}" != 1 ] || fail "$why (REQUIRE_ENGINE_TESTS=1)"
  say "note: $why"
  probe=$(engine_docker image inspect --format '{{index .Config.Healthcheck.Test 3}}' container-api)
  engine_docker run --rm --network "container:$id" --entrypoint /bin/bash container-api -c "$probe" ||
    fail "the health check's command fails beside the service"
  say "ok: runs as uid $uid (container-api); the health check's command succeeds beside it"
fi
engine_docker container rm -f "$id" TempContainer >/dev/null

engine_docker image save -o "$work/container-api-image.tar.new" container-api:latest
mv "$work/container-api-image.tar.new" "$work/container-api-image.tar"
say "saved to $work/container-api-image.tar; docker load -i it into an engine"
