import { defineConfig } from 'vite';

// Relative asset addresses: the interface is served from the shell's own origin at "/".
// The desktop build passes its own output and media folders (scripts/build.mjs).
export default defineConfig({
  base: './',
  publicDir: process.env.CORVANE_WEB_PUBLIC_DIR || 'public',
  build: {
    outDir: process.env.CORVANE_WEB_OUT_DIR || 'dist',
    emptyOutDir: true,
    // Nothing is inlined: the content security policy admits fonts from the origin only.
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        // Modules loaded on first need; never named like the entry script.
        chunkFileNames: 'assets/chunk-[name]-[hash].js',
        assetFileNames: (asset) => {
          const names = asset.names ?? [];
          if (names.some((name) => name.endsWith('.css'))) return 'assets/index-[hash][extname]';
          if (names.some((name) => name.startsWith('material-symbols-outlined'))) {
            return 'assets/material-symbols-outlined-[hash][extname]';
          }
          return 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
