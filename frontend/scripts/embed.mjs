// Writes a C++ source holding every file of a directory as a byte array, so the connector serves
// the page from its own binary.  Usage: node embed.mjs <dist dir> <output.cpp>
import { readdirSync, readFileSync, writeFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error('usage: embed.mjs <dist dir> <output.cpp>');
  process.exit(2);
}

function walk(dir) {
  return readdirSync(dir)
    .sort()
    .flatMap((name) => {
      const p = join(dir, name);
      return statSync(p).isDirectory() ? walk(p) : [p];
    });
}

const files = walk(dist);
if (!files.some((f) => relative(dist, f) === 'index.html')) {
  console.error(`embed.mjs: ${dist} holds no index.html`);
  process.exit(1);
}

let src = '// Generated from frontend/dist by frontend/scripts/embed.mjs; do not edit.\n';
src += '#include "internal/core/web/embedded_files.hpp"\n\nnamespace lumitrove::web {\nnamespace {\n';
files.forEach((f, i) => {
  const bytes = readFileSync(f);
  src += `const unsigned char file${i}[] = {`;
  const parts = [];
  for (let j = 0; j < bytes.length; j++) parts.push(bytes[j]);
  // A trailing zero keeps empty files legal; it is not part of the file.
  parts.push(0);
  for (let j = 0; j < parts.length; j += 40) src += '\n' + parts.slice(j, j + 40).join(',') + ',';
  src += '\n};\n';
});
src += '}  // namespace\n\nstd::span<const EmbeddedFile> embeddedFiles() {\n    static const EmbeddedFile files[] = {\n';
files.forEach((f, i) => {
  const name = relative(dist, f).split(sep).join('/');
  src += `        {${JSON.stringify(name)}, {file${i}, sizeof file${i} - 1}},\n`;
});
src += '    };\n    return files;\n}\n\n}  // namespace lumitrove::web\n';

let old = '';
try {
  old = readFileSync(out, 'utf8');
} catch {}
if (old !== src) writeFileSync(out, src);
