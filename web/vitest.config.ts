// Unit tests of the page's own logic (no browser, no service).
import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  root: resolve(__dirname, '..'),
  test: {
    include: ['tests/web/**/*.test.ts'],
    environment: 'node',
  },
});
