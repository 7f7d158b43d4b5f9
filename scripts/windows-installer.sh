#!/usr/bin/env bash
# The Windows installer: one .msi, per machine, that installs the 64-bit build into
# Program Files\Parvolin and the 32-bit build into Program Files (x86)\Parvolin, each folder
# complete as it stands (the servers, the DLLs they load, the compiler's runtime), every DLL
# stripped; it registers the servers by their own DllRegisterServer (the SelfReg table) and
# unregisters them, by their DllUnregisterServer, before it removes them.
#   scripts/windows-installer.sh BUILD64 BUILD32 OUT.msi
# BUILD64 and BUILD32 are built trees of cmake/mingw-w64.cmake and cmake/mingw-w64-i686.cmake.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 BUILD64 BUILD32 OUT.msi" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
build64=$(cd "$1" && pwd)
build32=$(cd "$2" && pwd)
out=$(realpath -m "$3")
# Registered in this order: the record library first, whose type library the others refer to.
servers=(Records Parvolin Rowvane Querrit Idrell)
version=$(sed -n 's/^project(Parvolin VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
# The product's identity across versions; a new version keeps it.
upgrade_code=9A382B29-2D30-4308-90B1-667FDB4A9BDB

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# stage BUILD ARCH: the build's installed files in $work/ARCH, stripped of their symbols.
stage() {
  local build=$1 arch=$2 dll
  cmake --install "$build" --prefix "$work/$arch" >/dev/null
  local strip
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
  for dll in "$work/$arch"/bin/*.dll; do
    "$strip" --strip-unneeded "$dll"
  done
  for dll in "${servers[@]}"; do
    [ -f "$work/$arch/bin/$dll.dll" ] || { echo "$build installs no $dll.dll" >&2; exit 1; }
  done
}
stage "$build64" x64
stage "$build32" x86

# components ARCH WIN64: one component a file of the staged folder, its file the key path.
components() {
  local arch=$1 win64=$2 file name
  for file in "$work/$arch"/bin/*.dll; do
    name=$(basename "$file")
    printf '          <Component Id="%s" Guid="*" Win64="%s">\n' "c_${arch}_${name//[^A-Za-z0-9]/_}" "$win64"
    printf '            <File Id="%s" Source="%s" KeyPath="yes"/>\n' "f_${arch}_${name//[^A-Za-z0-9]/_}" "$arch/bin/$name"
    printf '          </Component>\n'
  done
}
component_refs() {
  local arch file name
  for arch in x64 x86; do
    for file in "$work/$arch"/bin/*.dll; do
      name=$(basename "$file")
      printf '      <ComponentRef Id="%s"/>\n' "c_${arch}_${name//[^A-Za-z0-9]/_}"
    done
  done
}

cat >"$work/Parvolin.wxs" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Parvolin" Language="1033" Version="$version" Manufacturer="Parvolin"
           UpgradeCode="$upgrade_code">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"
             Description="Parvolin voucher-template servers (64- and 32-bit)"/>
    <Media Id="1" Cabinet="parvolin.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR64" Name="Parvolin">
$(components x64 yes)
        </Directory>
      </Directory>
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR32" Name="Parvolin">
$(components x86 no)
        </Directory>
      </Directory>
    </Directory>
    <!-- Where Windows Installer's own sequence places them: unregistration before the files
         go, registration once they are in place. -->
    <InstallExecuteSequence>
      <SelfUnregModules Sequence="2200"/>
      <SelfRegModules Sequence="6500"/>
    </InstallExecuteSequence>
    <Feature Id="Servers" Title="Parvolin servers" Level="1">
$(component_refs)
    </Feature>
  </Product>
</Wix>
EOF
# wixl takes the files' names relative to where it runs.
(cd "$work" && wixl --arch x64 -o "$out" Parvolin.wxs)

# wixl writes no SelfReg table: it is added to the package as Windows Installer's table format.
{
  printf 'File_\tCost\ns72\tI2\nSelfReg\tFile_\n'
  for arch in x64 x86; do
    for dll in "${servers[@]}"; do printf 'f_%s_%s_dll\t1\n' "$arch" "$dll"; done
  done
} >"$work/SelfReg.idt"
msibuild "$out" -i "$work/SelfReg.idt"
echo "$out"
