# Sourced by the build scripts. ccache makes repeated builds (CI, several checkouts) cheap: paths
# are made relative to the checkout's parent, and the working folder, which -g puts in the objects,
# is left out of the hash, so checkouts in different folders share the objects.
ccache_launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}"
  export CCACHE_NOHASHDIR=true
  ccache_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
