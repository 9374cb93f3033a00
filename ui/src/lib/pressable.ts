import type { KeyboardEvent } from "react";

/**
 * Props that make a clickable element other than a button work like one: announced as a button,
 * reached with Tab, and worked with Enter or Space as well as a click. Keys pressed on a control
 * inside it (a card's own delete button) are left to that control.
 */
export function pressable(onPress: () => void) {
  return {
    role: "button",
    tabIndex: 0,
    onClick: onPress,
    onKeyDown: (e: KeyboardEvent<HTMLElement>) => {
      if (e.target !== e.currentTarget || e.repeat) return;
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault(); // Space would otherwise scroll the page
        onPress();
      }
    },
  } as const;
}

/** The focus ring of such an element while it has the keyboard focus, drawn inside it: cards clip. */
export const PRESSABLE_FOCUS = "outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-blue-500";
