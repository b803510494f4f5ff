// Builds the editor page into app/static/index.html as one self-contained file: the service serves
// that file and its icon, and nothing else from the folder.
import { rmSync } from 'node:fs';
import { resolve } from 'node:path';
import { defineConfig, type Plugin } from 'vite';

const OUT_DIR = resolve(__dirname, '../app/static');

// Moves the built script and style sheet into the HTML file and drops them from the output.
function inlineBundle(): Plugin {
  return {
    name: 'rvn-inline-bundle',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const page = Object.values(bundle).find(
        (f) => f.type === 'asset' && f.fileName.endsWith('.html'),
      );
      if (!page || page.type !== 'asset') return;
      let html = String(page.source);
      for (const [name, file] of Object.entries(bundle)) {
        if (file.type === 'chunk') {
          const tag = new RegExp(`<script[^>]*src="[^"]*${escapeRe(file.fileName)}"[^>]*></script>`);
          // A literal "</script" inside the code would end the inline element early.
          const code = file.code.replace(/<\/script/gi, '<\\/script');
          html = html.replace(tag, () => `<script type="module">${code}</script>`);
          delete bundle[name];
        } else if (file.fileName.endsWith('.css')) {
          const tag = new RegExp(`<link[^>]*href="[^"]*${escapeRe(file.fileName)}"[^>]*>`);
          html = html.replace(tag, () => `<style>${String(file.source)}</style>`);
          delete bundle[name];
        }
      }
      page.source = html;
    },
  };
}

function escapeRe(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Hashed files of older builds of the multi-file layout would otherwise linger in app/static.
function dropStaleAssets(): Plugin {
  return {
    name: 'rvn-drop-stale-assets',
    apply: 'build',
    buildStart() {
      rmSync(resolve(OUT_DIR, 'assets'), { recursive: true, force: true });
    },
  };
}

export default defineConfig({
  root: __dirname,
  base: '/',
  publicDir: false,
  logLevel: 'warn',
  build: {
    outDir: OUT_DIR,
    // icon.png lives beside the page and is kept in the repository.
    emptyOutDir: false,
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 100_000_000,
    cssCodeSplit: false,
    reportCompressedSize: false,
  },
  plugins: [dropStaleAssets(), inlineBundle()],
});
