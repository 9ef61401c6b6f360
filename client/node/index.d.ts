/** The space count of files through the Korvel service, from Node.js on Windows. */

/** The name of a KorvelClient.dll result code, as an Error's `code`. */
export type KorvelResultName =
  | 'KORVEL_NOT_COUNTED'
  | 'KORVEL_BAD_ARGUMENT'
  | 'KORVEL_NOT_RUNNING'
  | 'KORVEL_TIMED_OUT'
  | 'KORVEL_PATH_TOO_LONG'
  | 'KORVEL_EXCHANGE_FAILED'
  | 'KORVEL_PATH_NOT_IN_CODE_PAGE'
  | 'KORVEL_BUSY'
  | 'KORVEL_TURN_FOREIGN';

/** How a count failed: `message` is KorvelResultText's text. */
export interface KorvelError extends Error {
  code: KorvelResultName;
  result: number;
  path: string;
}

export interface CountOptions {
  /** How long to wait for the turn and, again, for the reply, in milliseconds (default 10000). */
  timeoutMs?: number;
}

/**
 * The number of spaces (bytes 0x20) in the file, read in text mode. A relative path is taken from
 * the process's current folder. Rejects with a KorvelError, or a TypeError for bad arguments
 * (nothing is then sent).
 */
export function countSpaces(path: string, options?: CountOptions): Promise<number>;

/** The client library's version, "MAJOR.MINOR.PATCH". */
export function version(): string;

/** The result codes by number. */
export const resultNames: Readonly<Record<number, string>>;
