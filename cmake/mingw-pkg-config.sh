#!/bin/sh
# pkg-config for the Windows build: the cross-built libraries are static, so their private
# dependencies belong on the link line too.
exec pkg-config --static "$@"
