import { useEffect, useState } from 'react';
import { useDesktopPorts } from '../ports/context';
import { holdRegistration } from '../ports/registration';
import type { FieldState } from '../ports/types';

// Stand-in until the shared hooks land.
export function useFieldState(): FieldState {
  const { field } = useDesktopPorts();
  const [state, setState] = useState<FieldState>(() => field.snapshot());
  useEffect(() => holdRegistration(field.subscribe(setState)), [field]);
  return state;
}
