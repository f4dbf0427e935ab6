# Writes the build-time constants; run on every build.
string(TIMESTAMP PW_NOW "%Y-%m-%dT%H:%M:%SZ" UTC)
set(CONTENT "// Generated at build time.\nnamespace portwarden::app {\nextern const char kVersion[] = \"${VERSION}\";\nextern const char kBuildTime[] = \"${PW_NOW}\";\n}\n")
file(WRITE ${OUT} "${CONTENT}")
